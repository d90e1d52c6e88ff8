// How far one uplink dial got (the dial's own stages).
#pragma once

#include "ws/establishment_stage.h"

namespace zelpor::net {

using ws::EstablishmentStage;
using ws::stage_name;

}  // namespace zelpor::net
