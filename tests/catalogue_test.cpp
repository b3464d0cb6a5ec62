// Tests that a refresh lists exactly the devices that can deliver input, with
// their UIDs, whole UTF-8 names and summed channel counts, sorted bytewise by
// name; that a failed enumeration leaves an empty list; that every refresh
// clears the last error text; and that copies handed out never change and
// every platform string is released.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "coreaudio/CoreAudioInput.h"
#include "tests/fakes/FakeAudioPlatform.h"

namespace {

fake::Device device(AudioObjectID id, std::string name, std::vector<UInt32> streams = {2}) {
    fake::Device d;
    d.id = id;
    d.uid = "uid-" + std::to_string(id);
    d.name = std::move(name);
    d.inputStreams = std::move(streams);
    return d;
}

std::vector<std::string> names(const std::vector<AudioDeviceInfo>& list) {
    std::vector<std::string> result;
    for (const AudioDeviceInfo& d : list) result.push_back(d.name);
    return result;
}

std::vector<AudioDeviceID> ids(const std::vector<AudioDeviceInfo>& list) {
    std::vector<AudioDeviceID> result;
    for (const AudioDeviceInfo& d : list) result.push_back(d.id);
    return result;
}

bool sameEntries(const std::vector<AudioDeviceInfo>& a, const std::vector<AudioDeviceInfo>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const AudioDeviceInfo& x, const AudioDeviceInfo& y) {
                          return x.id == y.id && x.uid == y.uid && x.name == y.name &&
                                 x.inputChannels == y.inputChannels;
                      });
}

// A fresh platform and engine per test. Whatever a test does, no platform
// string may be left unreleased at its end.
class CatalogueTest : public ::testing::Test {
protected:
    void SetUp() override {
        input.reset();  // it may still refer to the fake's units
        fake::platform().reset();
        input = std::make_unique<CoreAudioInput>();
    }

    void TearDown() override {
        input.reset();
        EXPECT_EQ(fake::platform().liveStrings(), 0);
        fake::platform().reset();  // frees the fake's units
    }

    std::unique_ptr<CoreAudioInput> input;  // 2 MiB of rings: on the heap
};

// ---- Before the first refresh ------------------------------------------------

TEST_F(CatalogueTest, ANewEngineHasAnEmptyCatalogueAndAsksThePlatformNothing) {
    fake::platform().devices = {device(10, "Mic")};
    EXPECT_TRUE(input->devices().empty());
    EXPECT_TRUE(fake::platform().calls().empty());  // construction enumerates nothing
}

// ---- Which devices are listed -----------------------------------------------

TEST_F(CatalogueTest, OnlyDevicesWithInputAndANameAreListed) {
    struct Case {
        const char* what;
        std::function<void(fake::Device&)> script;  // applied to the device under test
        bool listed;
        std::string uid;  // when listed
        UInt32 channels;  // when listed
    };
    const Case cases[] = {
        {"stereo input", [](fake::Device&) {}, true, "uid-20", 2},
        {"one-channel microphone", [](fake::Device& d) { d.inputStreams = {1}; }, true, "uid-20",
         1},
        {"streams of 2, 2 and 8 channels",
         [](fake::Device& d) {
             d.inputStreams = {2, 2, 8};
         },
         true, "uid-20", 12},
        {"a stream of 0 beside one of 3",
         [](fake::Device& d) {
             d.inputStreams = {0, 3};
         },
         true, "uid-20", 3},
        {"output only: no input streams", [](fake::Device& d) { d.inputStreams = {}; }, false, "",
         0},
        {"input streams of 0 channels",
         [](fake::Device& d) {
             d.inputStreams = {0, 0};
         },
         false, "", 0},
        {"configuration size reads 0", [](fake::Device& d) { d.configSizeZero = true; }, false, "",
         0},
        {"configuration cannot be read", [](fake::Device& d) { d.configFails = true; }, false, "",
         0},
        {"empty name", [](fake::Device& d) { d.name.clear(); }, false, "", 0},
        {"name query fails", [](fake::Device& d) { d.nameFails = true; }, false, "", 0},
        {"name cannot be converted", [](fake::Device& d) { d.nameConversionFails = true; }, false,
         "", 0},
        {"empty name, many channels",
         [](fake::Device& d) {
             d.name.clear();
             d.inputStreams = {8, 8};
         },
         false, "", 0},
        {"UID query fails", [](fake::Device& d) { d.uidFails = true; }, true, "", 2},
        {"empty UID", [](fake::Device& d) { d.uid.clear(); }, true, "", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        fake::Device underTest = device(20, "Device Under Test");
        c.script(underTest);
        // Neighbours on both sides show that one bad device drops only itself.
        fake::platform().devices = {device(10, "Alpha"), underTest, device(30, "Zulu", {4})};

        const std::vector<AudioDeviceInfo> list = input->refreshDevices();

        std::vector<AudioDeviceInfo> expected = {{10, "uid-10", "Alpha", 2}};
        if (c.listed) expected.push_back({20, c.uid, "Device Under Test", c.channels});
        expected.push_back({30, "uid-30", "Zulu", 4});
        EXPECT_TRUE(sameEntries(list, expected)) << ::testing::PrintToString(names(list));
        EXPECT_TRUE(sameEntries(input->devices(), expected));
        EXPECT_EQ(fake::platform().liveStrings(), 0);
        TearDown();
    }
}

TEST_F(CatalogueTest, ANonAsciiNameIsKeptWholeAsUtf8) {
    const std::string names[] = {
        "Mic \xE2\x80\x93 Zoom \xE2\x86\x92",  // en dash and arrow: three bytes each
        "Br\xC3\xBC"
        "cke",                                   // u with diaeresis: two bytes
        "Mic \xF0\x9F\x8E\xA4",                  // a microphone sign: four bytes, two UTF-16 units
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",  // three CJK characters only
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        SetUp();
        fake::platform().devices = {device(5, name)};
        const std::vector<AudioDeviceInfo> list = input->refreshDevices();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].name, name);
        EXPECT_EQ(list[0].name.size(), name.size());
        TearDown();
    }
}

TEST_F(CatalogueTest, IdsTheDeviceListDoesNotFillAreVisitedAsZeroAndLeftOut) {
    fake::platform().devices = {device(10, "Mic"), device(11, "Line")};
    fake::platform().unfilledDeviceIds = 2;

    const std::vector<AudioDeviceInfo> list = input->refreshDevices();

    EXPECT_EQ(ids(list), (std::vector<AudioDeviceID>{11, 10}));
    // Every ID the size promised is asked about, the unfilled ones as 0.
    EXPECT_EQ(fake::platform().count("AudioObjectGetPropertyDataSize 0 slay"), 2u);
    EXPECT_EQ(fake::platform().count("AudioObjectGetPropertyDataSize 10 slay"), 1u);
    EXPECT_EQ(fake::platform().count("AudioObjectGetPropertyDataSize 11 slay"), 1u);
}

TEST_F(CatalogueTest, AFailingDeviceListGivesAnEmptyCatalogue) {
    struct Case {
        const char* what;
        fake::Op op;
    };
    const Case cases[] = {{"size of the list", fake::Op::DeviceListSize},
                          {"value of the list", fake::Op::DeviceListData}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        fake::platform().devices = {device(10, "Mic"), device(11, "Line")};
        ASSERT_EQ(input->refreshDevices().size(), 2u);
        input->setError("Start input: -1");

        fake::platform().failWith(c.op, kAudioHardwareUnspecifiedError);
        EXPECT_TRUE(input->refreshDevices().empty());
        EXPECT_TRUE(input->devices().empty());  // the old list is replaced, not kept
        EXPECT_EQ(input->lastError(), "");      // and the failure is no error text
        EXPECT_EQ(fake::platform().count("AudioObjectGetPropertyDataSize 10 slay"), 1u);
        TearDown();
    }
}

TEST_F(CatalogueTest, AFailingStreamConfigurationQueryLeavesEveryDeviceOut) {
    for (fake::Op op : {fake::Op::StreamConfigSize, fake::Op::StreamConfigData}) {
        SCOPED_TRACE(int(op));
        SetUp();
        fake::platform().devices = {device(10, "Mic"), device(11, "Line")};
        fake::platform().failWith(op, kAudioHardwareBadDeviceError);
        EXPECT_TRUE(input->refreshDevices().empty());
        EXPECT_TRUE(input->devices().empty());
        TearDown();
    }
}

// ---- Order -------------------------------------------------------------------

TEST_F(CatalogueTest, DevicesAreSortedByTheBytesOfTheirNames) {
    struct Case {
        const char* what;
        std::vector<std::string> system;  // the order the platform lists them in
        std::vector<std::string> sorted;
    };
    const Case cases[] = {
        {"prefix first, upper case before lower case",
         {"USB Audio", "Mic 2", "Mic", "built-in"},
         {"Mic", "Mic 2", "USB Audio", "built-in"}},
        {"Z before a", {"alpha", "Zeta", "beta", "Alpha"}, {"Alpha", "Zeta", "alpha", "beta"}},
        {"space before digit", {"Mic2", "Mic 2", "Mic"}, {"Mic", "Mic 2", "Mic2"}},
        {"ASCII before any non-ASCII byte",
         {"\xC3\x84rger", "Zoom", "~tilde", "Mic \xE2\x80\x93 A", "Mic z"},
         {"Mic z", "Mic \xE2\x80\x93 A", "Zoom", "~tilde", "\xC3\x84rger"}},
        {"already sorted", {"A", "B", "C"}, {"A", "B", "C"}},
        {"a single device", {"Only"}, {"Only"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        for (std::size_t i = 0; i < c.system.size(); ++i)
            fake::platform().devices.push_back(
                device(AudioObjectID(100 + i), c.system[i], {UInt32(i + 1)}));

        const std::vector<AudioDeviceInfo> list = input->refreshDevices();

        ASSERT_EQ(names(list), c.sorted);
        // Each entry moves whole: its ID, UID and channels stay with its name.
        for (const AudioDeviceInfo& entry : list) {
            const auto at = std::find(c.system.begin(), c.system.end(), entry.name);
            ASSERT_NE(at, c.system.end());
            const auto i = std::size_t(at - c.system.begin());
            EXPECT_EQ(entry.id, AudioDeviceID(100 + i)) << entry.name;
            EXPECT_EQ(entry.uid, "uid-" + std::to_string(100 + i)) << entry.name;
            EXPECT_EQ(entry.inputChannels, UInt32(i + 1)) << entry.name;
        }
        EXPECT_TRUE(sameEntries(input->devices(), list));
        TearDown();
    }
}

TEST_F(CatalogueTest, DevicesWithTheSameNameAreBothListedSideBySide) {
    fake::platform().devices = {device(1, "USB Audio"), device(2, "Mic"), device(3, "Zoom"),
                                device(4, "Mic"), device(5, "Line")};
    const std::vector<AudioDeviceInfo> list = input->refreshDevices();
    ASSERT_EQ(names(list), (std::vector<std::string>{"Line", "Mic", "Mic", "USB Audio", "Zoom"}));
    std::vector<AudioDeviceID> mics = {list[1].id, list[2].id};
    std::sort(mics.begin(), mics.end());
    EXPECT_EQ(mics, (std::vector<AudioDeviceID>{2, 4}));
}

// ---- Copies, error text and threads -----------------------------------------

TEST_F(CatalogueTest, ACopyTakenBeforeARefreshKeepsItsContents) {
    fake::platform().devices = {device(10, "Mic"), device(11, "Line", {6})};
    input->refreshDevices();
    const std::vector<AudioDeviceInfo> before = input->devices();

    fake::platform().devices = {device(12, "Other")};
    const std::vector<AudioDeviceInfo> after = input->refreshDevices();

    EXPECT_TRUE(sameEntries(before, {{11, "uid-11", "Line", 6}, {10, "uid-10", "Mic", 2}}));
    EXPECT_TRUE(sameEntries(after, {{12, "uid-12", "Other", 2}}));
    EXPECT_TRUE(sameEntries(input->devices(), after));
}

TEST_F(CatalogueTest, ARefreshClearsTheTextOfAFailedOpen) {
    struct Case {
        const char* what;
        std::uint64_t position;  // opened
        fake::Op failing;        // made to fail during the open; Op::Count for none
        bool enumerationFails;   // in the refresh that follows
    };
    const Case cases[] = {
        {"no device at the position", 5, fake::Op::Count, false},
        {"unit fails to start", 0, fake::Op::Start, false},
        {"unit fails to start, then enumeration fails", 0, fake::Op::Start, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        fake::platform().devices = {device(10, "Mic")};
        input->refreshDevices();
        if (c.failing != fake::Op::Count) fake::platform().failWith(c.failing, -1);
        ASSERT_FALSE(input->open(c.position, 0, 48000.0));
        ASSERT_NE(input->lastError(), "");

        if (c.enumerationFails)
            fake::platform().failWith(fake::Op::DeviceListSize, kAudioHardwareUnspecifiedError);
        input->refreshDevices();
        EXPECT_EQ(input->lastError(), "");
        TearDown();
    }
}

TEST_F(CatalogueTest, ARefreshLeavesAnOpenInputStreaming) {
    fake::platform().devices = {device(10, "Mic")};
    input->refreshDevices();
    ASSERT_TRUE(input->open(0, 0, 48000.0)) << input->lastError();

    fake::platform().failWith(fake::Op::DeviceListData, kAudioHardwareUnspecifiedError);
    EXPECT_TRUE(input->refreshDevices().empty());

    EXPECT_TRUE(input->running.load());
    EXPECT_TRUE(input->hasUnit());
    const std::vector<float> samples(2 * 64, 0.5f);
    EXPECT_EQ(fake::platform().deliver(64, samples.data()), noErr);
    EXPECT_EQ(input->fillLevel(), 64u);
}

// A thread that copies the catalogue while the worker refreshes it sees one
// whole list or the other, never a mixture or a torn entry.
TEST_F(CatalogueTest, ACopyTakenDuringRefreshesIsAlwaysOneWholeList) {
    const std::vector<fake::Device> first = {device(1, "Alpha"), device(2, "Beta"),
                                             device(3, "Gamma")};
    const std::vector<fake::Device> second = {device(7, "Line \xE2\x80\x93 In", {8})};
    fake::platform().devices = first;
    const std::vector<AudioDeviceInfo> firstList = input->refreshDevices();
    fake::platform().devices = second;
    const std::vector<AudioDeviceInfo> secondList = input->refreshDevices();

    std::atomic<bool> stop{false};
    std::string problem;                 // the copier's until it is joined
    std::atomic<std::size_t> copies{0};  // progress only: relaxed
    std::atomic<bool> copierGaveUp{false};
    std::thread copier([&] {
        // acquire: pairs with the release store that ends the refreshes.
        while (!stop.load(std::memory_order_acquire) && problem.empty()) {
            const std::vector<AudioDeviceInfo> copy = input->devices();
            if (!sameEntries(copy, firstList) && !sameEntries(copy, secondList))
                problem = "a copy of " + std::to_string(copy.size()) + " entries matches no list";
            copies.fetch_add(1, std::memory_order_relaxed);
        }
        copierGaveUp.store(true, std::memory_order_relaxed);
    });
    // Go on until the copier has overlapped many refreshes, however it is scheduled.
    for (int i = 0; i < 200 || (copies.load(std::memory_order_relaxed) < 200 &&
                                !copierGaveUp.load(std::memory_order_relaxed));
         ++i) {
        fake::platform().devices = (i % 2 == 0) ? first : second;
        input->refreshDevices();
    }
    stop.store(true, std::memory_order_release);
    copier.join();
    EXPECT_EQ(problem, "");
}

}  // namespace
