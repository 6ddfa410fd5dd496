/* The anchor of the start-up rows: the least a GTK 3 program does. With --help it parses its options as
 * every GTK program does and ends; without, it shows a window titled "anchor" with one label. */
#include <gtk/gtk.h>

int main(int argc, char** argv) {
    static GOptionEntry entries[] = {{NULL}};
    GError* error = NULL;
    if (!gtk_init_with_args(&argc, &argv, NULL, entries, NULL, &error)) return 1;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "anchor");
    gtk_window_set_default_size(GTK_WINDOW(window), 480, 320);
    gtk_container_add(GTK_CONTAINER(window), gtk_label_new("A minimal GTK 3 window"));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
