#include "shell/gtk/message_window.h"

namespace kelvado {
namespace {

// Wide enough for a sentence or two a line, narrow enough for the window to fit a 1,280 pixel
// screen with room to spare.
constexpr int kLineChars = 64;
// Details beyond this height scroll: a long list or a path of thousands of characters keeps the
// buttons on an 800 pixel screen.
constexpr int kDetailsMostHeight = 440;

GtkWidget* wrapped_label(const std::string& text) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  // A path has no spaces to break at: it breaks between any two characters instead.
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_max_width_chars(GTK_LABEL(label), kLineChars);
  gtk_label_set_width_chars(GTK_LABEL(label), kLineChars);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  gtk_label_set_yalign(GTK_LABEL(label), 0.0f);
  return label;
}

const char* icon_name(GtkMessageType kind) {
  switch (kind) {
    case GTK_MESSAGE_ERROR:
      return "dialog-error";
    case GTK_MESSAGE_WARNING:
      return "dialog-warning";
    case GTK_MESSAGE_QUESTION:
      return "dialog-question";
    default:
      return "dialog-information";
  }
}

}  // namespace

GtkWidget* message_window_new(const MessageWindowTexts& texts, GtkMessageType kind) {
  GtkWidget* dialog = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(dialog), texts.title.c_str());
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);

  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 18);
  gtk_container_set_border_width(GTK_CONTAINER(row), 12);
  GtkWidget* icon = gtk_image_new_from_icon_name(icon_name(kind), GTK_ICON_SIZE_DIALOG);
  gtk_widget_set_valign(icon, GTK_ALIGN_START);
  gtk_box_pack_start(GTK_BOX(row), icon, FALSE, FALSE, 0);

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  GtkWidget* headline = wrapped_label(texts.headline);
  PangoAttrList* bold = pango_attr_list_new();
  pango_attr_list_insert(bold, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
  pango_attr_list_insert(bold, pango_attr_scale_new(1.1));
  gtk_label_set_attributes(GTK_LABEL(headline), bold);
  pango_attr_list_unref(bold);
  gtk_box_pack_start(GTK_BOX(column), headline, FALSE, FALSE, 0);

  GtkWidget* details = wrapped_label(texts.details);
  // The folder's path, the line of standard error, the entries: they can be selected and copied.
  gtk_label_set_selectable(GTK_LABEL(details), TRUE);
  // A path broken between two letters gets no hyphen that is not in it.
  PangoAttrList* plain = pango_attr_list_new();
  pango_attr_list_insert(plain, pango_attr_insert_hyphens_new(FALSE));
  gtk_label_set_attributes(GTK_LABEL(details), plain);
  pango_attr_list_unref(plain);
  GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scrolled), TRUE);
  gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scrolled), kDetailsMostHeight);
  gtk_container_add(GTK_CONTAINER(scrolled), details);
  gtk_box_pack_start(GTK_BOX(column), scrolled, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(row), column, TRUE, TRUE, 0);

  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_box_pack_start(GTK_BOX(content), row, TRUE, TRUE, 0);
  gtk_widget_show_all(row);

  GtkWidget* focused = nullptr;
  for (std::size_t i = 0; i < texts.buttons.size(); ++i) {
    GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dialog), texts.buttons[i].c_str(), static_cast<int>(i));
    if (static_cast<int>(i) == texts.default_button) focused = button;
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), texts.default_button);
  // The button, not the selectable text, takes the focus: a label that got it first would show
  // its whole text selected.
  if (focused) gtk_window_set_focus(GTK_WINDOW(dialog), focused);
  return dialog;
}

}  // namespace kelvado
