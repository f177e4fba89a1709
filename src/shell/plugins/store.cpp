#include "shell/plugins/store.h"
