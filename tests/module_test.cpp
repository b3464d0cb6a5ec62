// Tests that the built Quorvel.so loads and behaves as a host sees it: loaded
// with dlopen, created through either exported entry point, its effect record
// checked field by field, driven only through the record's callbacks, and
// unloaded and loaded again.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "plugin/vst2.h"
#include "tests/thread_failure.h"

using namespace vst2;

namespace {

using EntryPoint = AEffect* (*)(audioMasterCallback);

// This is the version that host() reports. It is shared by the tests in this file, so each one
// sets it before calling an entry point and does not rely on what an earlier test left behind.
VstIntPtr versionAnswer = 2400;
int updateDisplays = 0;

// Only the version and display-update requests are told apart. Every other opcode gets 0, so the
// plug-in has to be created and run by a host that grants it nothing else.
VstIntPtr host(AEffect*, VstInt32 opcode, VstInt32, VstIntPtr, void*, float) {
    if (opcode == audioMasterVersion) return versionAnswer;
    if (opcode == audioMasterUpdateDisplay) ++updateDisplays;
    return 0;
}

// Ties the loaded library to a scope. An effect's callbacks are code inside the library, so every
// effect has to be closed before its Module is destroyed. RTLD_NOW makes an unresolved symbol fail
// the load itself, not a later call. A failed load leaves a null handle, which the tests assert on
// before they use entry().
struct Module {
    void* handle = dlopen(QUORVEL_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ~Module() {
        if (handle != nullptr) dlclose(handle);
    }
    // Gives null when the library does not export the name, because dlsym does.
    EntryPoint entry(const char* name) const {
        return reinterpret_cast<EntryPoint>(dlsym(handle, name));
    }
};

// Asks the effect for a text through its dispatcher. The buffer starts zeroed, so an opcode that
// writes nothing reads as an empty string, not as leftover stack bytes.
std::string text(AEffect* effect, VstInt32 opcode, VstInt32 index = 0) {
    char buffer[64] = {};
    effect->dispatcher(effect, opcode, index, 0, buffer, 0.0f);
    return buffer;
}

class ModuleEntry : public ::testing::TestWithParam<const char*> {};

// Runs once for each exported name, so both entry points must give the same record.
TEST_P(ModuleEntry, CreatesTheRecordAHostExpects) {
    Module module;
    ASSERT_NE(module.handle, nullptr) << dlerror();
    const EntryPoint entry = module.entry(GetParam());
    ASSERT_NE(entry, nullptr);
    versionAnswer = 2400;
    AEffect* effect = entry(&host);
    ASSERT_NE(effect, nullptr);

    EXPECT_EQ(effect->magic, 0x56737450);
    EXPECT_NE(effect->dispatcher, nullptr);
    EXPECT_NE(effect->process, nullptr);
    // One function serves both slots, so a host that calls the older process slot also gets its
    // buffers overwritten, not added to.
    EXPECT_EQ(effect->process, effect->processReplacing);
    EXPECT_NE(effect->setParameter, nullptr);
    EXPECT_NE(effect->getParameter, nullptr);
    EXPECT_EQ(effect->numPrograms, 1);
    EXPECT_EQ(effect->numParams, 4);
    EXPECT_EQ(effect->numInputs, 0);
    EXPECT_EQ(effect->numOutputs, 2);
    EXPECT_EQ(effect->flags, 0x111);
    EXPECT_EQ(effect->resvd1, 0);
    EXPECT_EQ(effect->resvd2, 0);
    EXPECT_EQ(effect->initialDelay, 0);
    EXPECT_EQ(effect->realQualities, 0);
    EXPECT_EQ(effect->offQualities, 0);
    EXPECT_EQ(effect->ioRatio, 0.0f);
    EXPECT_NE(effect->object, nullptr);
    EXPECT_EQ(effect->user, nullptr);
    // The four characters are packed with the first in the top byte: 0x51, 0x52, 0x56 and 0x4C
    // give 0x5152564C.
    EXPECT_EQ(effect->uniqueID, ('Q' << 24) | ('R' << 16) | ('V' << 8) | 'L');
    EXPECT_EQ(effect->version, 1007);
    EXPECT_EQ(effect->processDoubleReplacing, nullptr);
    for (char byte : effect->future) EXPECT_EQ(byte, 0);

    EXPECT_EQ(text(effect, effGetEffectName), "Quorvel");
    EXPECT_EQ(text(effect, effGetVendorString), "Quorvel");
    EXPECT_EQ(text(effect, effGetProductString), "Quorvel");
    EXPECT_EQ(effect->dispatcher(effect, effGetVstVersion, 0, 0, nullptr, 0.0f), 2400);
    EXPECT_EQ(effect->dispatcher(effect, effGetPlugCategory, 0, 0, nullptr, 0.0f), 11);
    // Closing has to come last, while the module is still loaded. The record is not touched after
    // this call.
    EXPECT_EQ(effect->dispatcher(effect, effClose, 0, 0, nullptr, 0.0f), 1);
}

INSTANTIATE_TEST_SUITE_P(BothNames, ModuleEntry, ::testing::Values("VSTPluginMain", "main_macho"));

// No device refresh has happened here, so the device texts show an empty catalogue.
TEST(Module, RunsAsAPlugInBeforeAnyRefresh) {
    Module module;
    ASSERT_NE(module.handle, nullptr) << dlerror();
    versionAnswer = 2400;
    AEffect* effect = module.entry("VSTPluginMain")(&host);
    ASSERT_NE(effect, nullptr);
    effect->dispatcher(effect, effOpen, 0, 0, nullptr, 0.0f);
    effect->dispatcher(effect, effSetSampleRate, 0, 0, nullptr, 48000.0f);
    effect->dispatcher(effect, effSetBlockSize, 0, 512, nullptr, 0.0f);
    EXPECT_EQ(text(effect, effGetParamDisplay, 0), "No device");
    EXPECT_EQ(text(effect, effGetParamDisplay, 1), "0 devices");
    EXPECT_EQ(text(effect, effGetParamDisplay, 2), "1-2");
    EXPECT_EQ(text(effect, effGetParamDisplay, 3), "0.0");
    EXPECT_EQ(text(effect, effGetParamName, 2), "Input Pair");
    // The parameter value and its text are on different scales: 0.8333333 displays as 0.0, and 1.0
    // displays as 12.0.
    EXPECT_EQ(effect->getParameter(effect, 3), 0.8333333f);
    effect->setParameter(effect, 3, 1.0f);
    EXPECT_EQ(text(effect, effGetParamDisplay, 3), "12.0");

    // Processing on: both process slots overwrite the outputs with silence.
    effect->dispatcher(effect, effMainsChanged, 0, 1, nullptr, 0.0f);
    float left[64], right[64];
    float* outputs[2] = {left, right};
    // The buffers are refilled for each slot with values other than zero. Without that, the second
    // slot could pass on the silence the first one wrote. The null inputs match a record that
    // declares no input channels.
    for (auto slot : {effect->process, effect->processReplacing}) {
        std::fill(std::begin(left), std::end(left), 0.5f);
        std::fill(std::begin(right), std::end(right), -0.5f);
        slot(effect, nullptr, outputs, 64);
        for (int i = 0; i < 64; ++i) {
            ASSERT_EQ(left[i], 0.0f);
            ASSERT_EQ(right[i], 0.0f);
        }
    }
    effect->dispatcher(effect, effMainsChanged, 0, 0, nullptr, 0.0f);
    EXPECT_EQ(effect->dispatcher(effect, effClose, 0, 0, nullptr, 0.0f), 1);
}

// Each refusal is reached separately: first no callback, then a callback that answers version 0,
// then a valid version with a failing thread start. The version goes back to 2400 before the last
// step, so only the thread can be the cause. The flag reading false afterwards shows that creation
// really got as far as starting a thread.
TEST(Module, RefusesAZeroVersionAndAFailedWorkerStart) {
    Module module;
    ASSERT_NE(module.handle, nullptr) << dlerror();
    const EntryPoint entry = module.entry("main_macho");
    EXPECT_EQ(entry(nullptr), nullptr);
    versionAnswer = 0;
    EXPECT_EQ(entry(&host), nullptr);
    versionAnswer = 2400;
    threadfail::failNext = true;
    EXPECT_EQ(entry(&host), nullptr);
    EXPECT_FALSE(threadfail::failNext.load());
}

// Two instances live side by side in each round, and the first is closed with processing still
// switched on. Both are closed before the Module at the top of the loop body is destroyed and
// unloads the library, so the next round loads it again.
TEST(Module, UnloadsAndLoadsAgainManyTimes) {
    for (int round = 0; round < 20; ++round) {
        Module module;
        ASSERT_NE(module.handle, nullptr) << dlerror();
        versionAnswer = 2400;
        AEffect* first = module.entry("VSTPluginMain")(&host);
        AEffect* second = module.entry("VSTPluginMain")(&host);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        first->dispatcher(first, effMainsChanged, 0, 1, nullptr, 0.0f);
        first->dispatcher(first, effClose, 0, 0, nullptr, 0.0f);
        second->dispatcher(second, effClose, 0, 0, nullptr, 0.0f);
    }
}

}  // namespace
