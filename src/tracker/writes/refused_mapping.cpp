// Refused writes mended by a settings save: a write that Notion refused for a property renamed
// there (or a status value) is kept with the names of the moment it was made, so the user's
// mapping of the new name would never reach it. Sent again after a save, a refused write of the
// database now mapped takes the names the settings hold now.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "notion/notion_service.h"
#include "shell/runtime.h"
#include "tracker/writes/notion_writes_parts.h"

namespace kelvado {
namespace {

using background_writes::under_way;

// A page's update as the mapping writes it: its end property, and the status of a pause or stop
// (an end) or of a resume (none). A move to the trash names no property.
void map_update(PendingUpdate& update, const EntryMapping& mapping) {
  if (update.archive) return;
  update.end_time_prop = mapping.end_time_prop;
  update.status_prop = mapping.status_prop;
  update.status_prop_type = mapping.status_prop_type;
  update.status_value = update.end_time ? mapping.status_stopped : mapping.status_running;
}

// A creation as the mapping makes it, with its run's end and pause; its title, description,
// task, start and database stay.
void map_creation(Write::Creation& creation, const EntryMapping& mapping) {
  EntryMapping& entry = creation.entry.mapping;
  std::string database = std::move(entry.database_id);
  entry = creation_mapping(mapping);
  entry.database_id = std::move(database);
  if (creation.end) map_update(*creation.end, mapping);
  if (creation.pause) map_update(*creation.pause, mapping);
}

// Whether `write` is refused and may be changed now (no attempt at it under way).
bool refused_at_rest(const Write& write) { return write.state().refusal && !under_way(write); }

}  // namespace

KELVADO_TASK_FRAME_PAIR_MATCHES_BEGIN
Task<void> TimeTracker::retry_with_mapping(AppHandle app, std::shared_ptr<NotionService> notion,
                                           std::shared_ptr<TrackerLock> tracker, EntryMapping mapping) {
  const std::string database = notion_plain_id(mapping.database_id);
  std::vector<std::pair<WriteId, std::string>> updates;  // refused updates and their pages
  {
    auto access = co_await tracker->lock();
    WriteTable& table = access.writes();
    for (const WriteId id : table.ids(WriteKind::Creation)) {
      Write* write = table.find(id);
      if (!write || !refused_at_rest(*write) || notion_plain_id(write->creation().entry.mapping.database_id) != database) continue;
      map_creation(write->creation(), mapping);
      table.changed(id);
    }
    for (const WriteId id : table.ids(WriteKind::Update)) {
      const Write* write = table.find(id);
      if (write && refused_at_rest(*write) && !write->update().change.archive) {
        updates.emplace_back(id, write->update().change.page_id);
      }
    }
  }
  // An update names no database: its page says where it lies. One read per page.
  std::map<std::string, bool> in_database;
  for (const auto& [id, page] : updates) {
    if (in_database.contains(page)) continue;
    auto read = co_await notion->read_page(page);
    const std::optional<std::string> parent = read ? page_database_id(*read) : std::nullopt;
    in_database[page] = parent && notion_plain_id(*parent) == database;
  }
  {
    auto access = co_await tracker->lock();
    WriteTable& table = access.writes();
    for (const auto& [id, page] : updates) {
      Write* write = table.find(id);
      if (!write || !refused_at_rest(*write) || !in_database[page]) continue;
      map_update(write->update().change, mapping);
      table.changed(id);
    }
  }
  retry_everything(std::move(app), std::move(notion), std::move(tracker));
}
KELVADO_TASK_FRAME_PAIR_MATCHES_END

}  // namespace kelvado
