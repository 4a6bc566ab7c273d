/*
 * Defines the single set of register objects that the process shares.
 */
#include "src/arch/velmora_ll_api.h"

velmora_ll_api ll_api;
