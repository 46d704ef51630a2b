#pragma once
// Byte orders of pixels as lights and panels expect them; one type for the
// strings and the panels.

#include "channeloutput/RixColorOrder.h"
