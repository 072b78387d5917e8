// What Quit asks when the writes waiting for Notion cannot be kept on disk: leaving now loses
// them, so the user chooses between keeping kelvado running and quitting anyway.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "tracker/writes/write_rows.h"
#include "shell/question.h"

namespace kelvado {

// The answers of the question, by index.
inline constexpr std::size_t kKeepRunningAnswer = 0;
inline constexpr std::size_t kQuitAnywayAnswer = 1;

// The question for the writes in `rows`, which the queue file cannot keep (`failure`: why), in
// `language` ("de": German; anything else: English). It names each entry by its title, start
// and end (the first few dozen, then how many more). Keeping kelvado running is the safe answer.
// Pure.
Question unkept_writes_question(std::string_view failure, const std::vector<WriteRow>& rows,
                                std::string_view language);

}  // namespace kelvado
