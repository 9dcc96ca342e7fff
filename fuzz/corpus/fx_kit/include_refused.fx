#include "../secret.fx"
#include <common.fxh>
#include "missing.fxh"
