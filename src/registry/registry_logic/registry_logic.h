// The template logic: read model, uploads, deletion and revert.
#pragma once

#include "registry/registry_logic/deletion.h"
#include "registry/registry_logic/errors.h"
#include "registry/registry_logic/records.h"
#include "registry/registry_logic/templates.h"
#include "registry/registry_logic/version_builder.h"
#include "registry/registry_logic/vm_config.h"
