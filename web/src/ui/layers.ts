// The stacking order of the page's floating parts, lowest first. Menus and tooltips
// are portalled to the document's body, so no surface of a view (a panel with a
// backdrop filter is a stacking context of its own) can hold them under a notice;
// the numbers keep the same order where two of them meet in one stacking context.
// An open menu lies above every notice for drawing and for the pointer, so a notice
// never takes the click meant for a menu entry.

export const NOTICE_LAYER = 1200;
/** The menu's click-catcher, which closes it on a press outside it. */
export const MENU_BACKDROP_LAYER = 1300;
export const MENU_LAYER = 1301;
export const TOOLTIP_LAYER = 1500;
