// Writes a PNG of the whole screen of the X display in $DISPLAY (the smoke test's
// artefact). Usage: velmora_screenshot <out.png>

#include <cstdio>

#include <gtk/gtk.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: velmora_screenshot <out.png>\n", stderr);
        return 2;
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fputs("velmora_screenshot: cannot open the display\n", stderr);
        return 1;
    }
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot =
        gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    if (!shot) {
        std::fputs("velmora_screenshot: cannot read the screen\n", stderr);
        return 1;
    }
    GError* error = nullptr;
    if (!gdk_pixbuf_save(shot, argv[1], "png", &error, nullptr)) {
        std::fprintf(stderr, "velmora_screenshot: %s\n", error->message);
        return 1;
    }
    g_object_unref(shot);
    return 0;
}
