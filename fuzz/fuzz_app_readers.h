// The record readers src/lib.cpp passes to the dispatcher (app_readers.cpp).
#pragma once

#include "bridge/args.h"

namespace wendrel::fuzz {

bridge::RecordReaders app_readers();

}  // namespace wendrel::fuzz
