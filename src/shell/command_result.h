// What a command answers, apart from the invocation that asked: headers that only hand replies on
// name it without the JSON arguments of an Invocation.
#pragma once

#include <string>

#include "common/result.h"

namespace kelvado {

// What a command answers: its result as compact JSON text (records keep their declared field
// order, which a JSON value would lose), or its error text.
using CommandResult = Result<std::string>;

}  // namespace kelvado
