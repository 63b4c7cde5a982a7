// The option set: named, typed options with usage texts, parsed from the
// command line (single-dash syntax), settable from the environment and from
// the ini reader, listed by PrintDefaults. This header gathers its parts:
//   setting.h       Setting<T>, the guarded value a program reads, and Error
//   value.h         the value kinds (bool, numbers, duration, text, list)
//   flag_set.h      FlagSet: registration, parsing, setting by name, listing
//   listing.h       how one option is shown (value name, usage, default)
//   command_line.h  the process-wide set and start-up's parse
//   environment.h   options from KIVO_* environment variables
#pragma once

#include "common/utils/flag/command_line.h"
#include "common/utils/flag/environment.h"
#include "common/utils/flag/flag_set.h"
#include "common/utils/flag/listing.h"
#include "common/utils/flag/setting.h"
#include "common/utils/flag/value.h"
