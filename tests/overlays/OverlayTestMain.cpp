// The image library is set up once for every overlay test.
#include "OverlayTestUtil.h"

namespace {
const auto* const kMagick =
    ::testing::AddGlobalTestEnvironment(new overlaytest::MagickEnvironment());
}
