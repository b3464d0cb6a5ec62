// Tests `quorvel-host gui` as a user runs it under an X server: a window with
// the plug-in's editor appears, the plug-in streams, --monitor plays the
// output on the default output device, and --out records it.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/sound_file.h"
#include "tests/e2e/sound_server.h"
#include "tests/e2e/x_server.h"
#include "tests/signal.h"

namespace {

TEST(Gui, ShowsTheEditorStreamsPlaysAndRecords) {
    e2e::XServer x;
    ASSERT_TRUE(x.start());
    e2e::SoundServer sound;
    ASSERT_TRUE(sound.start()) << sound.log();
    ASSERT_TRUE(sound.addFedTone("tone", "Tone", 1, 48000)) << sound.log();
    ASSERT_GE(sound.load("module-null-sink sink_name=speakers rate=48000"), 0);
    sound.pactl("set-default-sink speakers");

    const std::string out = sound.folder + "/gui.wav";
    const std::string command = std::string(QUORVEL_HOST_PATH) +
                                " gui --device tone --seconds 3 --monitor --out " + out + " 2>&1";
    std::string output;
    std::thread host([&] { output = e2e::run(command); });
    // While it runs: its window is on screen and its monitor stream plays.
    bool window = false, playing = false;
    for (int i = 0; i < 250 && !(window && playing); ++i) {
        window = window || !e2e::run("xdotool search --name 'Quorvel - Tone' 2>/dev/null").empty();
        playing =
            playing || sound.pactl("list sink-inputs").find("quorvel-host") != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    host.join();
    EXPECT_TRUE(window) << output;
    EXPECT_TRUE(playing) << output;
    EXPECT_NE(output.find("streaming 'Tone' at 48000 Hz, playing it, recording into " + out),
              std::string::npos)
        << output;
    const e2e::Sound r = e2e::readSound(out);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.channels, 2);
    // The tone's level in the second half, on both channels.
    for (int channel : {0, 1})
        EXPECT_NEAR(r.level(channel, r.frames() / 2), 0.5f, 0.01f) << "channel " << channel;
    EXPECT_EQ(r.frames(), 3u * 48000u);
    EXPECT_EQ(r.rate, 48000);
}

TEST(Gui, NoDisplayIsSaid) {
    const char* saved = getenv("DISPLAY");
    const std::string keep = saved ? saved : "";
    unsetenv("DISPLAY");
    const e2e::Ran r = e2e::runBoth(std::string(QUORVEL_HOST_PATH) + " gui");
    if (!keep.empty()) setenv("DISPLAY", keep.c_str(), 1);
    EXPECT_NE(r.out.find("no X display to show the editor on"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 1) << r.out;
}

}  // namespace
