/*
 * Turns a refused data folder into an error window in English or German. The kind of problem
 * selects a cause and a remedy from one of two parallel sets of literals, and these are joined
 * with the escaped path and the refusal's own text. Building the texts needs no display; only the
 * last function touches GTK, and it blocks in a dialog until the user answers it.
 */
#include "shell/gtk/folder_refusal_window.h"

#include <gtk/gtk.h>

#include "common/escaped_text.h"
#include "shell/gtk/message_window.h"

namespace kelvado {
namespace {

// Both pointers refer to string literals, so a Wording can be returned by value and nothing has to
// be freed.
struct Wording {
  const char* cause;
  const char* remedy;
};

// Unreachable breaks out of the switch to the text after it, which also catches a value outside
// the enumerators, so a result is returned in any case. There is no default label, which lets a
// compiler warn when a new enumerator has no case here.
Wording english(FolderProblem problem) {
  switch (problem) {
    case FolderProblem::NotYours:
      return {"The folder, or a folder above it, belongs to another user.",
              "Move that folder away, or set XDG_CONFIG_HOME to a folder of your own, then start kelvado again."};
    case FolderProblem::OpenToOthers:
      // "The line above" is the refusal's text, which folder_refusal_texts places directly before
      // the remedy.
      return {"Other users can change the folder, or a folder above it.",
              "Make the folder named in the line above writable only by you (for example with chmod go-w), or set "
              "XDG_CONFIG_HOME to a folder of your own, then start kelvado again."};
    case FolderProblem::SymbolicLink:
      return {"The folder is a symbolic link, or lies behind a link that someone else could have made.",
              "Put a folder of your own in the link's place, or set XDG_CONFIG_HOME to the folder it should be "
              "in, then start kelvado again."};
    case FolderProblem::NotAFolder:
      return {"Something other than a folder stands where the folder should be.",
              "Move what stands there away, then start kelvado again."};
    case FolderProblem::NotWritable:
      return {"kelvado cannot write in the folder: it lies on a read-only file system, or you may not write "
              "there.",
              "Make the folder writable for you, or set XDG_CONFIG_HOME to a folder on a writable disk, then "
              "start kelvado again."};
    case FolderProblem::UnusableFile:
      return {"A file in the folder belongs to another user, can be changed by others, or cannot be used by "
              "kelvado.",
              "Move the file named in the line above out of the folder, then start kelvado again."};
    case FolderProblem::Unreachable:
      break;
  }
  return {"The folder cannot be reached.",
          "Check the folder and its access rights, or set XDG_CONFIG_HOME to another folder, then start kelvado "
          "again."};
}

// Has the same cases and the same fallback as english(); a new problem needs its wording in both
// functions, or one language shows only the general text.
Wording german(FolderProblem problem) {
  switch (problem) {
    case FolderProblem::NotYours:
      return {"Der Ordner oder ein Ordner darüber gehört einem anderen Benutzer.",
              "Verschieben Sie diesen Ordner, oder setzen Sie XDG_CONFIG_HOME auf einen eigenen Ordner, und "
              "starten Sie kelvado dann erneut."};
    case FolderProblem::OpenToOthers:
      return {"Andere Benutzer können den Ordner oder einen Ordner darüber ändern.",
              "Machen Sie den in der Zeile darüber genannten Ordner nur für sich beschreibbar (zum Beispiel mit chmod "
              "go-w), "
              "oder setzen Sie XDG_CONFIG_HOME auf einen eigenen Ordner, und starten Sie kelvado dann erneut."};
    case FolderProblem::SymbolicLink:
      return {"Der Ordner ist eine symbolische Verknüpfung oder liegt hinter einer, die jemand anderes angelegt "
              "haben könnte.",
              "Legen Sie an die Stelle der Verknüpfung einen eigenen Ordner, oder setzen Sie XDG_CONFIG_HOME auf "
              "den Ordner, in dem er liegen soll, und starten Sie kelvado dann erneut."};
    case FolderProblem::NotAFolder:
      return {"An der Stelle des Ordners steht etwas anderes als ein Ordner.",
              "Verschieben Sie, was dort steht, und starten Sie kelvado dann erneut."};
    case FolderProblem::NotWritable:
      return {"kelvado kann in den Ordner nicht schreiben: Er liegt auf einem schreibgeschützten Dateisystem, "
              "oder Sie dürfen dort nicht schreiben.",
              "Machen Sie den Ordner für sich beschreibbar, oder setzen Sie XDG_CONFIG_HOME auf einen Ordner auf "
              "einem beschreibbaren Datenträger, und starten Sie kelvado dann erneut."};
    case FolderProblem::UnusableFile:
      return {"Eine Datei im Ordner gehört einem anderen Benutzer, kann von anderen geändert werden oder ist für "
              "kelvado nicht verwendbar.",
              "Verschieben Sie die in der Zeile darüber genannte Datei aus dem Ordner, und starten Sie kelvado "
              "dann erneut."};
    case FolderProblem::Unreachable:
      break;
  }
  return {"Der Ordner ist nicht erreichbar.",
          "Prüfen Sie den Ordner und seine Zugriffsrechte, oder setzen Sie XDG_CONFIG_HOME auf einen anderen "
          "Ordner, und starten Sie kelvado dann erneut."};
}

}  // namespace

FolderRefusalTexts folder_refusal_texts(const FolderRefusal& refusal, const std::string& language) {
  // Only the exact code "de" selects German; "de-DE" or "DE" gets English.
  const bool de = language == "de";
  const Wording wording = de ? german(refusal.problem) : english(refusal.problem);
  // The path is the user's, or whoever named a folder on the way: a line break in it would
  // print a line of its own choosing in the window, a right-to-left override would turn it
  // around. Both are shown as escapes, as standard error shows them.
  std::string details;
  // With an empty path the folder line is left out, so the details begin with the cause instead of
  // a label with nothing behind it.
  if (!refusal.folder.empty()) {
    details += std::string(de ? "Ordner: " : "Folder: ") + escape_control_characters(refusal.folder.string()) + "\n\n";
  }
  // The order matters: some remedies point to the line above, so the refusal's text must stay
  // between cause and remedy. Cause and remedy are literals and need no escaping.
  details += std::string(wording.cause) + "\n" + escape_control_characters(refusal.text) + "\n\n" + wording.remedy;
  if (de) {
    return {"kelvado kann nicht starten", "kelvado kann seinen Datenordner nicht verwenden", details, "Schließen"};
  }
  return {"kelvado cannot start", "kelvado cannot use its data folder", details, "Close"};
}

bool show_folder_refusal_window(const FolderRefusal& refusal, const std::string& language) {
  // The shell speaks X11 only; without a display the line on standard error is all there is.
  gdk_set_allowed_backends("x11");
  // gtk_init_check reports a display that cannot be opened by returning false, where gtk_init
  // would end the process. The backend restriction has to come before it, because this call opens
  // the display.
  if (!gtk_init_check(nullptr, nullptr)) return false;
  const FolderRefusalTexts texts = folder_refusal_texts(refusal, language);
  GtkWidget* dialog = message_window_new({texts.title, texts.headline, texts.details, {texts.close}, 0},
                                         GTK_MESSAGE_ERROR);
  // Runs a main loop of its own, so the window works although the shell's loop does not exist yet.
  // The response is ignored, since there is only one button and closing the window means the same.
  gtk_dialog_run(GTK_DIALOG(dialog));
  // gtk_dialog_run leaves the dialog alive, so it is destroyed here. The loop below then handles
  // the events still waiting, so that the window leaves the screen before the caller goes on.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

}  // namespace kelvado
