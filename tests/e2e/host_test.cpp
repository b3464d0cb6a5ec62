// Tests quorvel-host as a user runs it, against a private sound server
// (PulseAudio, and PipeWire with its pulse server): what info and devices
// print, a capture whose file (read back with libsndfile) holds the tone at
// the expected level and length, every error with its exit status and no
// file left behind, and Ctrl-C leaving a valid file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/version.h"
#include "tests/e2e/sound_file.h"
#include "tests/e2e/sound_server.h"
#include "tests/e2e/temp_folder.h"
#include "tests/signal.h"

namespace {

using Result = e2e::Ran;  // stdout and stderr together

// The arguments go to a shell as one string, so a test does its own quoting: `info ''` hands the
// host an empty argument, and a device name with spaces needs quotes around it.
Result runHost(const std::string& arguments) {
    return e2e::runBoth(std::string(QUORVEL_HOST_PATH) + " " + arguments);
}

using e2e::readSound;
using e2e::Sound;

// What info says of the plug-in's version: the project's, and the specified
// vendor version of 1.0.7.
const std::string kVersionLine =
    "version      " + std::string(quorvel::kVersionText) + " (version 1007, vendor version 1007)";

// Offsets in an ELF header: the word size (1 for 32-bit, 2 for 64-bit) and
// the low byte of the machine (62 is x86-64, 183 AArch64), and a machine that
// is not this one.
constexpr std::size_t kClassByte = 4, kMachineByte = 18;
#if defined(__aarch64__)
constexpr unsigned char kOtherMachine = 62;
constexpr const char* kOtherMachineName = "x86-64";
#else
// This branch serves each build that is not AArch64. The byte and the name go together: the byte
// is written into a copied plug-in, and the name must then appear in the host's message.
constexpr unsigned char kOtherMachine = 183;
constexpr const char* kOtherMachineName = "AArch64 (ARM 64-bit)";
#endif

// A copy of the built plug-in at `path` with one byte of its header changed,
// as a plug-in built for another machine has it.
std::string copyOfPlugin(const std::string& path, std::size_t offset, unsigned char value) {
    // This overload of copy_file throws when the copy fails, so a missing plug-in build ends the
    // test here.
    std::filesystem::copy_file(QUORVEL_MODULE_PATH, path,
                               std::filesystem::copy_options::overwrite_existing);
    // Mode "r+b" opens the copy without truncating it, so the one byte at `offset` is replaced and
    // the rest stays a genuine plug-in. A "w" mode would leave a file with nothing else in it.
    if (FILE* f = std::fopen(path.c_str(), "r+b")) {
        std::fseek(f, long(offset), SEEK_SET);
        std::fputc(value, f);
        std::fclose(f);
    }
    return path;
}

// Each TEST_P below runs once per server kind, with a fixture and thus a sound server of its own,
// so a test may add sinks or stop the server without disturbing the next.
class Host : public ::testing::TestWithParam<e2e::Server> {
protected:
    // A failed ASSERT in SetUp keeps the test body from running, so the tests can rely on both
    // devices being there.
    void SetUp() override {
        ASSERT_TRUE(server.start()) << server.log();
        // A 440 Hz tone of amplitude 0.5, fed in real time, and a stereo sink's monitor.
        ASSERT_TRUE(server.addFedTone("tone", "Tone", 1, 48000)) << server.log();
        // The rate differs from the tone's 48000 on purpose: CaptureLearnsTheDevicesRate and the
        // --rate error case need a device that does not run at 48000.
        ASSERT_TRUE(server.addNullSink("quiet", "Quiet", 2, 44100)) << server.log();
        out = server.folder + "/take.wav";
    }
    // GetParam() may be used in a member initializer because GoogleTest sets the parameter before
    // it constructs the fixture.
    e2e::SoundServer server{GetParam()};
    std::string out;
};

TEST_P(Host, InfoShowsTheIdentityAndParameters) {
    const Result r = runHost("info");
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* line :
         {"effect name  Quorvel", "unique id    'QRVL'", kVersionLine.c_str(), "VST version  2400",
          "category     11 (generator)", "flags        0x111", "outputs      2",
          "editor       520 x 210", "Input Pair", "display '0.0'  label 'dB'  automatable"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

TEST_P(Host, DevicesListsWhatThePluginOffers) {
    const Result r = runHost("devices");
    ASSERT_EQ(r.status, 0) << r.out;
    // The whole output is compared, so this also fixes the numbering and the order: the monitor
    // comes first although SetUp adds it after the tone. The two channels of the sink count as one
    // pair.
    EXPECT_EQ(r.out, "1. Monitor of Quiet (1 pair)\n2. Tone (mono)\n");
}

TEST_P(Host, CaptureWritesTheToneAtItsLevelAndLength) {
    struct Case {
        const char* gain;
        float level;
        const char* file;
    };
    // The expected level is the tone's 0.5 times the gain as a factor. For -6 dB that is
    // 10^(-6/20) = 0.501187, so about 0.2506. The second case also covers FLAC, which is chosen by
    // the file's extension.
    for (const Case& c : {Case{"0", 0.5f, "take.wav"}, Case{"-6", 0.5f * 0.501187f, "take.flac"}}) {
        SCOPED_TRACE(c.file);
        const std::string path = server.folder + "/" + c.file;
        const Result r = runHost("capture --device tone --seconds 2 --gain " + std::string(c.gain) +
                                 " --out " + path);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("captured 2.00 s (96000 frames at 48000 Hz) from 'Tone'"),
                  std::string::npos)
            << r.out;
        // The clock bridge's figures close the summary.
        const std::size_t bridge = r.out.find("clock bridge: source ");
        // This has to be an ASSERT: the scan below starts at this offset, and npos would point far
        // outside the string.
        ASSERT_NE(bridge, std::string::npos) << r.out;
        double ppm = 0, ms = 0, frames = 0;
        unsigned long long reprimes = 0, skips = 0;
        // sscanf returns the number of values it converted, so 5 means that the text matched up to
        // the count of skips. The word after the last number does not affect the result.
        ASSERT_EQ(std::sscanf(r.out.c_str() + bridge,
                              "clock bridge: source %lf ppm against the host, latency settled at "
                              "%lf ms (%lf frames), %llu re-primes, %llu skips",
                              &ppm, &ms, &frames, &reprimes, &skips),
                  5)
            << r.out;
        // The figures vary with the machine and its load, so these are wide plausibility bounds,
        // not expected values. The lower latency bound of 5 ms is 240 frames at 48000 Hz.
        EXPECT_LE(std::fabs(ppm), 1000.0) << r.out;
        EXPECT_GT(ms, 5.0) << r.out;
        EXPECT_LT(ms, 500.0) << r.out;
        const Sound s = readSound(path);
        ASSERT_TRUE(s.ok);
        EXPECT_EQ(s.rate, 48000);
        EXPECT_EQ(s.channels, 2);
        // Two seconds at 48000 Hz, exactly: the host has to stop on the frame, not at the end of a
        // block.
        EXPECT_EQ(s.frames(), 96000u);
        // The level is taken from frame 48000, the second half of the take, so the start of the
        // stream does not count. The mono tone must be on both channels at the same level.
        EXPECT_NEAR(s.level(0, 48000), c.level, 0.01f);
        EXPECT_NEAR(s.level(1, 48000), c.level, 0.01f);
        // The host writes to a side file named after the target plus ".part" while it captures;
        // none may remain after a finished take.
        EXPECT_FALSE(std::filesystem::exists(path + ".part"));
    }
}

TEST_P(Host, CaptureLearnsTheDevicesRate) {
    // No --rate is given, so the rate has to come from the device. Half a second at 44100 Hz is
    // 22050 frames; at 48000 Hz it would be 24000.
    const Result r = runHost("capture --device quiet --seconds 0.5 --out " + out);
    ASSERT_EQ(r.status, 0) << r.out;
    const Sound s = readSound(out);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.rate, 44100);
    EXPECT_EQ(s.frames(), 22050u);
}

// Status 2 stands for a command line that is wrong in itself, status 1 for a well-formed command
// that could not be carried out. `says` is looked for anywhere in the output, so a case may give
// just the telling part of a message.
TEST_P(Host, ErrorsAreClearAndLeaveNoFile) {
    struct Case {
        std::string arguments;
        int status;
        std::string says;
    };
    const std::string bogus = server.folder + "/bogus.so";
    {
        FILE* f = std::fopen(bogus.c_str(), "w");
        std::fputs("not a shared object", f);
        std::fclose(f);
    }
    const std::string missing = server.folder + "/missing/Quorvel.so";
    const std::string other =
        copyOfPlugin(server.folder + "/other.so", kMachineByte, kOtherMachine);
    const std::string fifo = server.folder + "/fifo.so";
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here. A host
    // that opened the path without checking the file type first would hang this test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // Value 1 in the class byte marks the copy as a 32-bit object, though everything after it is
    // still the 64-bit plug-in. The header alone must decide the message.
    const std::string bits32 = copyOfPlugin(server.folder + "/bits32.so", kClassByte, 1);
    // The message for the other machine ends at "loads " because what follows depends on the
    // machine the tests run on. LIBSNDFILE_PATH stands for a library that is a proper shared
    // object but no plug-in, so it must fail later than the broken files do.
    const Case cases[] = {
        {"info " + bogus, 1, "cannot load " + bogus + ": not a shared object (no ELF header)"},
        {"info " + missing, 1, "cannot load " + missing + ": No such file or directory"},
        {"info " + server.folder, 1,
         "cannot load " + server.folder + ": it is a folder, not a plug-in file"},
        {"info " + other, 1,
         "cannot load " + other + ": built for " + kOtherMachineName +
             "; this quorvel-host loads "},
        {"info " + fifo, 1, "cannot load " + fifo + ": not a regular file"},
        {"info ''", 2, "info takes the plug-in's path"},
        {"devices --plugin ''", 2, "--plugin takes the plug-in's path"},
        {"devices --plugin", 2, "--plugin takes the plug-in's path"},
        {"devices --plugin " + bits32, 1,
         "cannot load " + bits32 + ": a 32-bit object; this quorvel-host loads 64-bit plug-ins"},
        {"capture --plugin " + missing + " --device tone --seconds 1 --out " + out, 1,
         "cannot load " + missing},
        {"info /bin/true", 1, "cannot load /bin/true"},
        {"info " + std::string(LIBSNDFILE_PATH), 1, "is not a VST 2.4 plug-in"},
        {"capture --device nothing-like-it --out " + out, 1,
         "no device matches 'nothing-like-it'; the devices are:\n  1. Monitor of Quiet\n  2. "
         "Tone\n"},
        {"capture --device 7 --out " + out, 1, "no device matches '7'"},
        {"capture --device tone --pair 2 --out " + out, 1,
         "'Tone' has one mono channel (use --pair 1); --pair 2 is not there"},
        {"capture --device quiet --rate 48000 --out " + out, 1,
         "Set Lumerra sample rate to 44100 Hz\nquorvel-host: use --rate 44100"},
        {"capture --device tone --seconds 1 --out " + server.folder + "/missing/take.wav", 1,
         "cannot write " + server.folder + "/missing/take.wav"},
        {"capture --out " + server.folder + "/take.mp3", 2, "use .wav or .flac"},
        {"capture --gain 20", 2, "--gain takes decibels from -60 to 12"},
        {"capture --frobnicate", 2, "unknown option --frobnicate"},
        {"dance", 2, "unknown command dance"},
        {"", 2, "no command given"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const Result r = runHost(c.arguments);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        // `out` is shared by all cases and not removed between them, so a file left by one case
        // also fails those after it. The first failing trace names the culprit.
        EXPECT_FALSE(std::filesystem::exists(out));
        EXPECT_FALSE(std::filesystem::exists(out + ".part"));
    }
}

TEST_P(Host, ALongNameGivenWholeFindsItsDevice) {
    // The plug-in shows the first 63 bytes of a name; a user (or the demo)
    // may give the whole of it.
    const std::string name =
        "Family_17h_19h_HD_Audio_Controller_Speaker_and_Headphones_Analog_Stereo";
    // The name is 71 bytes long, and "Monitor of " in front makes it 82, well past the 63 bytes
    // that the plug-in shows.
    ASSERT_TRUE(server.addNullSink("long", name, 2, 48000)) << server.log();
    const Result r =
        runHost("capture --device 'Monitor of " + name + "' --seconds 0.2 --out " + out);
    ASSERT_EQ(r.status, 0) << r.out;
    // The summary gives the shortened name: 11 bytes of "Monitor of " and the first 52 of the
    // sink's name, which end in "Headp".
    EXPECT_NE(r.out.find("from 'Monitor of Family_17h_19h_HD_Audio_Controller_Speaker_and_Headp'"),
              std::string::npos)
        << r.out;
}

TEST_P(Host, NoSoundServerIsSaid) {
    // SetUp has already started the server, so it is taken away again before the host runs. Both
    // commands must then report the lack of a device with status 1.
    server.stop();
    for (const char* command : {"devices", "capture --seconds 1"}) {
        const Result r = runHost(std::string(command) + " --out " + out);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("no input device found"), std::string::npos) << r.out;
    }
    EXPECT_FALSE(std::filesystem::exists(out));
}

// The capture gets no --seconds, so it is the signal that ends it. All three signals must lead to
// a normal exit with status 0 and a complete file.
TEST_P(Host, CtrlCOrATerminatingSignalFinishesTheFile) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        const std::string command = std::string(QUORVEL_HOST_PATH);
        // The host is started with fork and exec instead of runHost because the test needs the
        // host's own process id. With a shell in between, the signal could reach the shell
        // instead.
        const pid_t child = fork();
        if (child == 0) {
            execl(command.c_str(), command.c_str(), "capture", "--device", "tone", "--out",
                  out.c_str(), static_cast<char*>(nullptr));
            // Reached only if execl fails. _exit leaves the child without running the exit
            // handlers or flushing the buffers it copied from the test process, and 127 then fails
            // the status check below.
            _exit(127);
        }
        // Interrupt once the capture is under way (its side file exists).
        for (int i = 0; i < 1000 && !std::filesystem::exists(out + ".part"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The wait above gives up after about 10 s. These 1.5 s are roughly 72000 frames at 48000
        // Hz, which leaves a margin over the 48000 frames asked for below.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        kill(child, signal);
        int status = 0;
        waitpid(child, &status, 0);
        // False if the signal itself killed the host, which is what happens when a signal is not
        // handled. WEXITSTATUS has a meaning only after a normal exit.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        const Sound s = readSound(out);
        ASSERT_TRUE(s.ok) << "a valid file";
        EXPECT_GT(s.frames(), 48000u);
        EXPECT_NEAR(s.level(0, s.frames() / 2), 0.5f, 0.01f) << "the tone, up to the end";
        EXPECT_FALSE(std::filesystem::exists(out + ".part"));
        // The next signal starts without a file; otherwise a take left from this round could pass
        // for the next one's.
        std::filesystem::remove(out);
    }
}

// Where quorvel-host looks for the plug-in when none is named, in an
// installed layout of its own: PREFIX/bin/quorvel-host, PREFIX/lib/vst and a
// HOME with or without .vst. No sound server is needed to load the plug-in.
class PluginSearch : public ::testing::Test {
protected:
    void SetUp() override {
        // With an empty root, bin() would be "/bin" and the steps below would write into the
        // system's own folders.
        ASSERT_FALSE(root.empty());
        for (const std::string& folder : {bin(), libVst(), home()})
            std::filesystem::create_directories(folder);
        // The host is copied, not linked, because it looks from the real folder behind a symlink
        // and would then search the build folder.
        std::filesystem::copy_file(QUORVEL_HOST_PATH, bin() + "/quorvel-host");
    }

    std::string bin() const { return root + "/bin"; }
    std::string libVst() const { return root + "/lib/vst"; }
    std::string home() const { return root + "/home"; }
    // copy_file throws if the target exists, so a caller has to remove an earlier Quorvel.so from
    // the folder first. The folder itself may exist or not; ~/.vst is first made here.
    void placePlugin(const std::string& folder) const {
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(QUORVEL_MODULE_PATH, folder + "/Quorvel.so");
    }
    // `prefix` stands before the whole command, so it can be a shell step such as "cd FOLDER && "
    // or a program that runs the rest, such as setpriv. HOME is replaced so that a plug-in in the
    // real user's ~/.vst is not found.
    Result installedHost(const std::string& arguments, const std::string& prefix = "") const {
        return e2e::runBoth(prefix + "env HOME=" + home() + " " + bin() + "/quorvel-host " +
                            arguments);
    }

    e2e::TempFolder folder{"quorvel-search"};
    // A reference into `folder`, so it must be declared after it: members are initialized in the
    // order of their declaration.
    const std::string& root = folder.path;
};

TEST_F(PluginSearch, TakesTheFirstPlaceInTheUsersOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> placed;  // folders holding a Quorvel.so
        std::string found;                // the folder info loads from
    };
    // The first three cases show that each place is searched at all. The last two fill two places
    // and list the one that must lose first, so the order of copying cannot decide the result.
    const Case cases[] = {
        {"beside itself", {bin()}, bin()},
        {"the installed ../lib/vst", {libVst()}, libVst()},
        {"~/.vst", {home() + "/.vst"}, home() + "/.vst"},
        {"beside itself before ~/.vst", {home() + "/.vst", bin()}, bin()},
        {"../lib/vst before ~/.vst", {home() + "/.vst", libVst()}, libVst()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one root, so the plug-ins of the case before are cleared. remove returns
        // false for a file that is not there and does not throw.
        for (const std::string& folder : {bin(), libVst(), home() + "/.vst"})
            std::filesystem::remove(folder + "/Quorvel.so");
        for (const std::string& folder : c.placed) placePlugin(folder);
        const Result r = installedHost("info");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("plug-in      " + c.found + "/Quorvel.so\n"), std::string::npos)
            << r.out;
    }
}

TEST_F(PluginSearch, ASymlinkedHostLooksFromItsRealFolder) {
    placePlugin(libVst());
    std::filesystem::create_directories(root + "/elsewhere");
    std::filesystem::create_symlink(bin() + "/quorvel-host", root + "/elsewhere/quorvel-host");
    // installedHost would start the binary in bin(), so the command is put together here to go
    // through the link, with the same replaced HOME.
    const Result r =
        e2e::runBoth("env HOME=" + home() + " " + root + "/elsewhere/quorvel-host info");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("plug-in      " + libVst() + "/Quorvel.so\n"), std::string::npos) << r.out;
}

TEST_F(PluginSearch, ABareNameIsAFileInTheCurrentFolder) {
    placePlugin(libVst());
    // dlopen alone would look for "Quorvel.so" on the library path.
    const Result r = installedHost("info Quorvel.so", "cd " + libVst() + " && ");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("effect name  Quorvel"), std::string::npos) << r.out;
}

TEST_F(PluginSearch, NoneFoundSaysEveryPlaceItLookedIn) {
    // The last two places are fixed system paths that neither the root nor HOME can move. A
    // plug-in installed there would be found, and the message under test would never appear.
    for (const char* system : {"/usr/local/lib/vst/Quorvel.so", "/usr/lib/vst/Quorvel.so"})
        if (std::filesystem::exists(system)) GTEST_SKIP() << system << " is installed here";
    for (const char* command : {"info", "devices", "capture --seconds 1"}) {
        SCOPED_TRACE(command);
        const Result r = installedHost(std::string(command) + " --out " + root + "/take.wav");
        EXPECT_EQ(r.status, 1) << r.out;
        // The whole text is compared, which fixes both the set of places and their order: beside
        // the host, ../lib/vst written as a plain path, ~/.vst, then the two system folders.
        EXPECT_EQ(r.out, "quorvel-host: no Quorvel.so found; looked for " + bin() +
                             "/Quorvel.so, " + libVst() + "/Quorvel.so, " + home() +
                             "/.vst/Quorvel.so, /usr/local/lib/vst/Quorvel.so, "
                             "/usr/lib/vst/Quorvel.so (name the plug-in with --plugin PATH)\n");
        EXPECT_FALSE(std::filesystem::exists(root + "/take.wav"));
    }
}

TEST_F(PluginSearch, AnUnreadablePluginIsSaid) {
    placePlugin(libVst());
    const std::string path = libVst() + "/Quorvel.so";
    std::filesystem::permissions(path, std::filesystem::perms::none);
    // root reads any file: run as nobody then.
    const std::string asUser =
        geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    // setpriv runs the host under user and group id 65534 and drops the extra groups, so that the
    // file's mode applies. For any other user the prefix is empty.
    const Result r = installedHost("info", asUser);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out, "quorvel-host: cannot load " + path + ": Permission denied\n");
}

// Neither spelling needs a plug-in or a sound server, so this is a plain TEST without a fixture.
TEST(HostVersion, IsTheProjectsVersion) {
    for (const char* option : {"--version", "version"}) {
        const Result r = runHost(option);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "quorvel-host " + std::string(quorvel::kVersionText) + "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, Host, ::testing::ValuesIn(e2e::kServers),
                         [](const ::testing::TestParamInfo<e2e::Server>& info) {
                             // Names the instances after their server instead of 0, 1 and so on.
                             // GoogleTest wants these names unique and made of letters, digits and
                             // underscores.
                             return std::string(e2e::serverName(info.param));
                         });

}  // namespace
