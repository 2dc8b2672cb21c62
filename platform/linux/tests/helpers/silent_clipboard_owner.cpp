// Takes the CLIPBOARD selection and never answers a request for it, as a stuck program
// would: it reads no events at all. Prints "owning" once it holds the selection, then
// runs until it is killed.
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>

int main() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fputs("silent-clipboard-owner: no display\n", stderr);
        return 2;
    }
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    XSetSelectionOwner(display, clipboard, window, CurrentTime);
    XSync(display, False);
    if (XGetSelectionOwner(display, clipboard) != window) {
        std::fputs("silent-clipboard-owner: the selection was not taken\n", stderr);
        return 3;
    }
    std::puts("owning");
    std::fflush(stdout);
    for (;;) {
        pause();
    }
}
