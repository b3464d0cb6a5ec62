// Tests that the plug-in built without an editor renderer (as the macOS bundle
// cross-built on Linux is) says in its effect record that it has no editor, so
// that hosts show their own view of the parameters instead of a window that
// stays empty; and that a host that opens one all the same gets 0, and an
// instance that goes on streaming.
#include <gtest/gtest.h>

#include <vector>

#include "tests/plugin_fixture.h"

namespace {

using testhost::PluginTest;

class NoRenderer : public PluginTest {};

TEST_F(NoRenderer, TheRecordHasNoEditorAndOpeningOneAnswersZero) {
    EXPECT_EQ(effect->flags & vst2::effFlagsHasEditor, 0);
    EXPECT_EQ(effect->flags & (vst2::effFlagsCanReplacing | vst2::effFlagsIsSynth),
              vst2::effFlagsCanReplacing | vst2::effFlagsIsSynth);

    streamStereo();
    int notAWindow = 0;
    EXPECT_EQ(dispatch(vst2::effEditOpen, 0, 0, &notAWindow), 0);
    EXPECT_EQ(dispatch(vst2::effEditOpen, 0, 0, nullptr), 0);
    dispatch(vst2::effEditIdle);
    dispatch(vst2::effEditClose);
    std::vector<float> left(256, 1.0f), right(256, 1.0f);
    float* outputs[2] = {left.data(), right.data()};
    effect->processReplacing(effect, nullptr, outputs, 256);
    EXPECT_EQ(display(1), "Streaming");
}

}  // namespace
