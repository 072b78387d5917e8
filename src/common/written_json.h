// A JSON text this program's own JSON writer made.
#pragma once

#include <string>

namespace kelvado {

// The output of a record's serializer (JsonObjectWriter): JSON by the way it was written, so the
// shell hands it to the pages without reading it through again, as it must a text from
// elsewhere. Only the serializers make one (serialize_timer_tick); wrap no other text in it.
struct WrittenJson {
  std::string text;
};

}  // namespace kelvado
