// The HTTP status of each error a push check or a push fails with, in one
// place for both.
#pragma once

#include "registry/registry_logic/errors.h"

namespace http_interface {

// The push check: 400 for a tag that is taken or a malformed digest
// statement, 429 for an upload in progress, 409 for a file stored with other
// content, 500 for anything else.
int PushCheckStatus(const registry_logic::Error& error);
// The end of a push (Finish): 400 for a body that does not match its stated
// digest or a malformed statement, 409 for a file stored with other content,
// 500 for anything else.
int PushStatus(const registry_logic::Error& error);

}  // namespace http_interface
