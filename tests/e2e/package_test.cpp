// Tests the packages `cmake --build BUILD --target package` makes, as a user
// gets them: the .deb unpacked into a root of its own (dpkg-deb -x, as dpkg
// would install it), its fields and its Depends against what the binaries
// really link, and its quorvel-host run from there against a private
// PulseAudio: info, devices and a one-second capture; the tarball's layout,
// with its quorvel-host finding the plug-in beside it in lib/vst.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quorvel/version.h"
#include "tests/e2e/sound_file.h"
#include "tests/e2e/sound_server.h"
#include "tests/e2e/temp_folder.h"

namespace {

namespace fs = std::filesystem;

const std::string kVersion = quorvel::kVersionText;

// What the packages hold, under their prefix (/usr in the .deb, the
// tarball's own folder).
const std::set<std::string> kPayload = {
    "bin/quorvel-host",
    "lib/vst/Quorvel.so",
    "share/man/man1/quorvel-host.1.gz",
    "share/doc/quorvel/README.md",
    "share/doc/quorvel/LICENSE",
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

std::string trimmed(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

// The regular files of an archive's listing (tar tv style: the path is the
// last field, after the date and time), relative to `prefix`.
std::set<std::string> filesOf(const std::string& listing, const std::string& prefix) {
    std::set<std::string> files;
    for (const std::string& line : lines(listing)) {
        if (line.empty() || line[0] != '-') continue;  // folders and links
        std::string path = line.substr(line.rfind(' ') + 1);
        if (path.rfind("./", 0) == 0) path.erase(0, 2);
        if (path.rfind(prefix, 0) == 0) path.erase(0, prefix.size());
        files.insert(path);
    }
    return files;
}

// The libraries a binary names in its dynamic section (DT_NEEDED).
std::vector<std::string> neededLibraries(const std::string& binary) {
    std::vector<std::string> needed;
    for (const std::string& line : lines(e2e::run("readelf -d " + binary))) {
        const std::size_t open = line.find("(NEEDED)");
        if (open == std::string::npos) continue;
        const std::size_t from = line.find('[') + 1;
        needed.push_back(line.substr(from, line.find(']') - from));
    }
    return needed;
}

// The installed package that holds the library `soname` for this machine's
// architecture (its multiarch folder), without the ":arch" qualifier.
std::string packageOfLibrary(const std::string& soname, const std::string& multiarch) {
    for (const std::string& line : lines(e2e::run("dpkg -S '*/" + soname + "' 2>/dev/null"))) {
        const std::size_t colon = line.find(": ");
        if (colon == std::string::npos) continue;
        const std::string path = line.substr(colon + 2);
        if (path != "/lib/" + multiarch + "/" + soname &&
            path != "/usr/lib/" + multiarch + "/" + soname)
            continue;
        const std::string package = line.substr(0, colon);
        return package.substr(0, package.find(':'));
    }
    return "(no package holds " + soname + ")";
}

// The package names of a Depends field ("libc6 (>= 2.34), libx11-6" ...).
std::set<std::string> dependsNames(const std::string& field) {
    std::set<std::string> names;
    std::istringstream in(field);
    for (std::string item; std::getline(in, item, ',');) {
        const std::size_t from = item.find_first_not_of(' ');
        if (from == std::string::npos) continue;
        names.insert(item.substr(from, item.find_first_of(" (", from) - from));
    }
    return names;
}

bool stripped(const std::string& binary) {
    return e2e::run("readelf -S " + binary).find(".symtab") == std::string::npos;
}

class Package : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root.empty());
        for (const char* file : {QUORVEL_DEB_PATH, QUORVEL_TARBALL_PATH})
            ASSERT_TRUE(fs::exists(file)) << file << " is missing: cmake --build "
                                          << QUORVEL_BUILD_DIR << " --target package";
    }
    e2e::TempFolder folder{"quorvel-package"};
    const std::string& root = folder.path;
};

TEST_F(Package, TheDebInstallsWhereHostsLookAndDependsOnWhatTheBinariesLink) {
    const std::string deb = QUORVEL_DEB_PATH;
    EXPECT_EQ(trimmed(e2e::run("dpkg-deb -f " + deb + " Package")), "quorvel");
    EXPECT_EQ(trimmed(e2e::run("dpkg-deb -f " + deb + " Version")), kVersion);
    EXPECT_EQ(trimmed(e2e::run("dpkg-deb -f " + deb + " Architecture")),
              trimmed(e2e::run("dpkg --print-architecture")));
    EXPECT_EQ(filesOf(e2e::run("dpkg-deb -c " + deb), "usr/"), kPayload);

    ASSERT_EQ(e2e::runBoth("dpkg-deb -x " + deb + " " + root).status, 0);
    const std::string usr = root + "/usr";
    const std::string multiarch = trimmed(e2e::run("dpkg-architecture -qDEB_HOST_MULTIARCH"));
    std::set<std::string> linked;
    for (const std::string& binary : {usr + "/bin/quorvel-host", usr + "/lib/vst/Quorvel.so"}) {
        SCOPED_TRACE(binary);
        EXPECT_TRUE(stripped(binary));
        const std::vector<std::string> needed = neededLibraries(binary);
        EXPECT_FALSE(needed.empty());
        for (const std::string& soname : needed) linked.insert(packageOfLibrary(soname, multiarch));
    }
    // Every package the binaries link a library of, and nothing else.
    EXPECT_EQ(dependsNames(trimmed(e2e::run("dpkg-deb -f " + deb + " Depends"))), linked);
}

TEST_F(Package, TheInstalledHostFindsTheInstalledPluginAndRecords) {
    ASSERT_EQ(e2e::runBoth("dpkg-deb -x " + std::string(QUORVEL_DEB_PATH) + " " + root).status, 0);
    const std::string host = root + "/usr/bin/quorvel-host";
    const std::string plugin = root + "/usr/lib/vst/Quorvel.so";

    e2e::SoundServer server(e2e::Server::PulseAudio);
    ASSERT_TRUE(server.start()) << server.log();
    ASSERT_TRUE(server.addFedTone("tone", "Tone", 1, 48000)) << server.log();

    e2e::Ran r = e2e::runBoth(host + " --version");
    EXPECT_EQ(r.out, "quorvel-host " + kVersion + "\n");
    r = e2e::runBoth(host + " info");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("plug-in      " + plugin + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("version      " + kVersion + " (version 1007, vendor version 1007)"),
              std::string::npos)
        << r.out;
    r = e2e::runBoth(host + " devices");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "1. Tone (mono)\n");

    const std::string take = root + "/take.wav";
    r = e2e::runBoth(host + " capture --device tone --seconds 1 --out " + take);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("captured 1.00 s (48000 frames at 48000 Hz) from 'Tone'"),
              std::string::npos)
        << r.out;
    const e2e::Sound sound = e2e::readSound(take);
    ASSERT_TRUE(sound.ok);
    EXPECT_EQ(sound.frames(), 48000u);
    EXPECT_EQ(sound.channels, 2);
    // The tone (amplitude 0.5) on both outputs, once the bridge has primed.
    EXPECT_NEAR(sound.level(0, 24000), 0.5f, 0.01f);
    EXPECT_NEAR(sound.level(1, 24000), 0.5f, 0.01f);
}

TEST_F(Package, TheTarballHoldsOneFolderWithBinLibAndShare) {
    const std::string tarball = QUORVEL_TARBALL_PATH;
    const std::string top = fs::path(tarball).filename().string();
    const std::string folder = top.substr(0, top.size() - std::string(".tar.gz").size());
    EXPECT_EQ(folder.rfind("quorvel-" + kVersion + "-linux-", 0), 0u) << folder;
    const e2e::Ran listing = e2e::runBoth("tar -tvzf " + tarball);
    ASSERT_EQ(listing.status, 0) << listing.out;
    EXPECT_EQ(filesOf(listing.out, folder + "/"), kPayload);
    for (const std::string& line : lines(listing.out))
        EXPECT_NE(line.find(" " + folder + "/"), std::string::npos)
            << "outside the folder: " << line;

    ASSERT_EQ(e2e::runBoth("tar -xzf " + tarball + " -C " + root).status, 0);
    const std::string prefix = root + "/" + folder;
    EXPECT_TRUE(stripped(prefix + "/bin/quorvel-host"));
    EXPECT_TRUE(stripped(prefix + "/lib/vst/Quorvel.so"));
    const e2e::Ran info = e2e::runBoth(prefix + "/bin/quorvel-host info");
    ASSERT_EQ(info.status, 0) << info.out;
    EXPECT_NE(info.out.find("plug-in      " + prefix + "/lib/vst/Quorvel.so\n"), std::string::npos)
        << info.out;
    // The manual page renders without a warning.
    const e2e::Ran manual = e2e::runBoth(
        "zcat " + prefix + "/share/man/man1/quorvel-host.1.gz | groff -man -Tutf8 -ww -z");
    EXPECT_EQ(manual.status, 0);
    EXPECT_EQ(manual.out, "");
    EXPECT_NE(e2e::run("zcat " + prefix + "/share/man/man1/quorvel-host.1.gz")
                  .find("\"Quorvel " + kVersion + "\""),
              std::string::npos);
}

}  // namespace
