// The stacking order of the page's floating parts, lowest first. Menus are portalled to
// the view's menu layer (the document's body where a view has none) and tooltips to the
// body, so no surface of a view (a panel with a backdrop filter is a stacking context of
// its own) can hold them under a notice; the numbers keep the same order where two of
// them meet in one stacking context. An open menu lies above every notice for drawing
// and for the pointer, so a notice never takes the click meant for a menu entry.

import { createContext } from "react";

export const NOTICE_LAYER = 1200;
/** The menu's click-catcher, which closes it on a press outside it. */
export const MENU_BACKDROP_LAYER = 1300;
export const MENU_LAYER = 1301;
export const TOOLTIP_LAYER = 1500;

/**
 * Where a view's menus are drawn: a layer above its notices, cut to the inside of its
 * panel, so that neither a menu nor its shadow reaches the window's edge or the
 * transparent corners outside its rounded outline.
 */
export const MenuLayerContext = createContext<HTMLElement | null>(null);
