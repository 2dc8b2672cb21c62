import { Children, Fragment, type ReactNode } from "react";
import Box from "@mui/material/Box";
import Typography from "@mui/material/Typography";

export function SettingsSection({ title, children }: { title: string; children: ReactNode }) {
  const rows = Children.toArray(children);
  return (
    <Box component="section" aria-label={title} sx={{ mb: "18px" }}>
      <Typography
        variant="caption"
        component="h2"
        sx={{ display: "block", color: "text.secondary", fontWeight: 600, pl: "14px", mb: "4px" }}
      >
        {title}
      </Typography>
      <Box
        sx={{
          borderRadius: "10px",
          border: "1px solid rgba(255,255,255,0.08)",
          background: "rgba(255,255,255,0.04)",
        }}
      >
        {rows.map((row, index) => (
          <Fragment key={index}>
            {index > 0 && <Box role="separator" sx={{ borderTop: "1px solid rgba(255,255,255,0.06)", ml: "14px" }} />}
            {row}
          </Fragment>
        ))}
      </Box>
    </Box>
  );
}

export interface SettingsRowProps {
  label: string;
  help?: string;
  control: ReactNode;
  /** The id of a control that the label names and passes its clicks to. */
  controlId?: string;
}

export function SettingsRow({ label, help, control, controlId }: SettingsRowProps) {
  return (
    <Box
      role="group"
      aria-label={label}
      data-settings-row=""
      sx={{
        display: "flex",
        alignItems: "center",
        justifyContent: "space-between",
        minHeight: 44,
        px: "14px",
        py: "4px",
      }}
    >
      <Box sx={{ minWidth: 0, flexShrink: 1, mr: "16px" }}>
        {controlId === undefined ? (
          <Typography variant="body2">{label}</Typography>
        ) : (
          <Typography
            variant="body2"
            component="label"
            htmlFor={controlId}
            sx={{ display: "block", cursor: "pointer" }}
          >
            {label}
          </Typography>
        )}
        {help !== undefined && (
          <Typography
            variant="caption"
            component="div"
            sx={{
              color: "text.secondary",
              lineHeight: 1.3,
              whiteSpace: "nowrap",
              overflow: "hidden",
              textOverflow: "ellipsis",
            }}
          >
            {help}
          </Typography>
        )}
      </Box>
      <Box sx={{ flexShrink: 0, display: "flex", alignItems: "center" }}>{control}</Box>
    </Box>
  );
}
