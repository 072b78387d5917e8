#include "tray/quit_question.h"

#include <ctime>
#include <string>

#include "common/escaped_text.h"
#include "common/rfc3339.h"
#include "common/text.h"

namespace kelvado {
namespace {

// A window lists this many entries, then how many more there are.
constexpr std::size_t kEntriesNamed = 30;
// How much of the failure's cause the window shows.
constexpr std::size_t kCauseBytes = 600;

struct Wording {
  const char* title;
  const char* headline;
  const char* before_list;  // {cause} stands for the failure
  const char* after_list;
  const char* keep_running;
  const char* quit_anyway;
  const char* started;
  const char* ended;
  const char* not_ended;
  const char* end_of_page;  // {time}, {page}
  const char* resume_of_page;
  const char* second_copy;
  const char* more;  // {count}
};

constexpr Wording kEnglish{
    "Quit kelvado?",
    "Quitting now loses entries that wait for Notion",
    "kelvado cannot save what waits for Notion ({cause}), so it is kept only until you quit. Quitting now "
    "loses:",
    "Keep kelvado running: it sends them as soon as Notion answers, and saves them as soon as the disk takes "
    "them again (the notice in the popup goes away then).",
    "Keep kelvado running",
    "Quit anyway",
    "started",
    "ended",
    "not ended yet",
    "the end of an entry at {time} (Notion page {page})",
    "the resume of an entry (Notion page {page})",
    "moving a second copy of an entry to Notion's trash (page {page})",
    "… and {count} more",
};

constexpr Wording kGerman{
    "kelvado beenden?",
    "Beim Beenden gehen Einträge verloren, die auf Notion warten",
    "kelvado kann nicht speichern, was auf Notion wartet ({cause}), und behält es nur bis zum Beenden. Beim "
    "Beenden gehen jetzt verloren:",
    "Lassen Sie kelvado weiterlaufen: Es sendet die Einträge, sobald Notion antwortet, und speichert sie, sobald "
    "der Datenträger sie wieder aufnimmt (dann verschwindet auch der Hinweis im Popup).",
    "kelvado weiterlaufen lassen",
    "Trotzdem beenden",
    "begonnen",
    "beendet",
    "noch nicht beendet",
    "das Ende eines Eintrags um {time} (Notion-Seite {page})",
    "die Fortsetzung eines Eintrags (Notion-Seite {page})",
    "das Verschieben einer zweiten Kopie eines Eintrags in den Papierkorb von Notion (Seite {page})",
    "… und {count} weitere",
};

std::string replaced(std::string text, std::string_view name, const std::string& value) {
  const std::string marker = "{" + std::string(name) + "}";
  if (auto at = text.find(marker); at != std::string::npos) text.replace(at, marker.size(), value);
  return text;
}

// An instant as the user reads it: the local date and time to the minute. A text that is no
// instant is shown as it stands.
std::string local_time(const std::string& rfc3339) {
  const auto instant = parse_rfc3339(rfc3339);
  if (!instant) return escape_control_characters(rfc3339);
  const std::time_t seconds = std::chrono::system_clock::to_time_t(*instant);
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return rfc3339;
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local) == 0) return rfc3339;
  return text;
}

// One entry of the list. Titles, descriptions and ids come from the user and from Notion: shown
// escaped, as any text from outside that a window takes at its word.
std::string entry_line(const WriteRow& row, const Wording& wording, bool german) {
  const std::string page = escape_control_characters(row.update.page_id);
  if (row.kind == WriteKind::Update) {
    if (row.update.archive) return replaced(wording.second_copy, "page", page);
    if (!row.update.end_time) return replaced(wording.resume_of_page, "page", page);
    return replaced(replaced(wording.end_of_page, "time", local_time(*row.update.end_time)), "page", page);
  }
  const char* open = german ? "„" : "“";
  const char* close = german ? "“" : "”";
  std::string line = open + escape_control_characters(row.entry.title) + close;
  // The description is the title itself when the entry has no title of its own.
  if (row.entry.description && *row.entry.description != row.entry.title) {
    line += " (" + escape_control_characters(*row.entry.description) + ")";
  }
  line += ", " + std::string(wording.started) + " " + local_time(row.entry.start_time) + ", ";
  if (row.end && row.end->end_time) {
    line += std::string(wording.ended) + " " + local_time(*row.end->end_time);
  } else {
    line += wording.not_ended;
  }
  return line;
}

}  // namespace

Question unkept_writes_question(std::string_view failure, const std::vector<WriteRow>& rows,
                                std::string_view language) {
  const bool german = language == "de";
  const Wording& wording = german ? kGerman : kEnglish;
  // The cause without the tag that opens its line on standard error ("[queue] ").
  std::string_view cause = failure;
  if (const auto tag_end = cause.find("] "); cause.starts_with('[') && tag_end != std::string_view::npos) {
    cause.remove_prefix(tag_end + 2);
  }
  std::string details =
      replaced(wording.before_list, "cause", escape_control_characters(cut_text(cause, kCauseBytes))) + "\n";
  for (std::size_t i = 0; i < rows.size() && i < kEntriesNamed; ++i) {
    details += "\n• " + entry_line(rows[i], wording, german);
  }
  if (rows.size() > kEntriesNamed) {
    details += "\n" + replaced(wording.more, "count", std::to_string(rows.size() - kEntriesNamed));
  }
  details += "\n\n" + std::string(wording.after_list);
  Question question;
  question.title = wording.title;
  question.headline = wording.headline;
  question.details = std::move(details);
  question.answers = {wording.keep_running, wording.quit_anyway};
  question.safe_answer = kKeepRunningAnswer;
  return question;
}

}  // namespace kelvado
