// The generated default files, the settings listing and the configuration page.
#include <sys/stat.h>

#include "config_fixture.h"

namespace {

// The file form of the listing for the defaults, with the given group and user.
std::string defaultListing(const std::string& group, const std::string& user) {
    // Settings without a default value appear as examples behind a "#", so reading the file back
    // leaves them unset. An empty device table and a session count of 0 are written as "auto".
    // Group and user are parameters because they depend on the machine.
    return "\n# 1. Features\n\n"
           "audioCDSupport=on\nburnProof=off\ncdrdao=off\ncopySupport=on\nimageOnTheFly=on\n"
           "laser=on\nMP3decoding=on\nsimulation=off\nverify=on\n"
           "\n# 2. Server\n\n"
           "group=" + group + "\nuser=" + user + "\n"
           "portNo=12411\n#listenAddress=127.0.0.1\nstatusPortNo=0\nmaxOpenConnections=10\n"
           "firstCommandTimeout=60\nidleTimeout=3600\n"
           "\n# 3. Directories\n\n"
           "exportDir=/etc/Lyrserver/export\nhomeDir=/home/Lyrserver\nlogDir=/var/log/Lyrserver\n"
           "spoolDir=/var/spool/Lyrserver\n"
           "\n# 4. Cache\n\n"
           "maxMBytesInSpoolDir=1600\nmaxMBytesPerSession=800\nmaxOpenSessions=auto\nreservedMBytes=10\n"
           "\n# 5. CD-ROM(s) and CD-writer(s)\n\n"
           "CDROMs=auto\nCDwriters=auto\ndefaultSpeed=4\nmaxSpeed=8\n#writerMedia=CD;CD,DVD+RW,DVD+R\n"
           "\n# 6. Programs\n\n"
           "cdrdaoPath=cdrdao\ncdrecordPath=cdrecord\nDVDplusRW_formatPath=dvd+rw-format\n"
           "growisofsPath=growisofs\nmkisofsPath=mkisofs\nmpg123Path=mpg123\n"
           "\n# 7. Options\n\n"
           "anonymousUse=on\ncdrecordArgs=\n#debug=Process,Server::noDisc()\n"
           "#defaultFilesDir=/etc/Lyrserver/default_files\nejectOnDone=on\nejectOnReservation=on\n"
           "#eMailOnError=burn-errors@example.invalid\nlogLevel=1\n"
           "#logoURL=http://example.invalid/logo.png\nmaxCopies=10\nmetrics=on\norganization=unknown\n"
           "removeSessions=off\nshowUsers=on\nwaitForCD=10\n";
}

bool hasLineStartingWith(const std::vector<std::string>& lines, const std::string& start) {
    // rfind with position 0 can match only at the very start of a line. That is why "eMailOnError"
    // does not match the commented "#eMailOnError=...", a difference the listing test depends on.
    for (const std::string& line : lines)
        if (line.rfind(start, 0) == 0) return true;
    return false;
}

}  // namespace

TEST_F(ConfigDirTest, MissingFileIsGeneratedAndReadsBackWithoutError) {
    // The mode of a new file depends on the mask, and an inherited 077 would take away the read
    // bits for group and others. The mask belongs to the whole process, so it is put back right
    // after the constructor.
    mode_t oldMask = umask(022);
    Config generated(path.c_str());
    umask(oldMask);
    ASSERT_EQ(errorOf(generated), "(no error)");

    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    // st_mode also holds the file type; the mask 07777 leaves the permission bits.
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    std::vector<std::string> first = lines(readFile(path));
    // Cuts the list to its first seven lines, or fills it up with empty ones if the file is
    // shorter.
    first.resize(7);
    EXPECT_EQ(first, (std::vector<std::string>{"# Configuration of Lyrserver", "# See config.html for details",
                                               "", "", "# 1. Features", "", "audioCDSupport=on"}));
    EXPECT_EQ(readFile(path), "# Configuration of Lyrserver\n# See config.html for details\n\n" +
                                  defaultListing(generated.group.cString(), generated.user.cString()));

    // Reading the file back accepts every line and gives the same settings.
    Config reread(path.c_str());
    EXPECT_EQ(errorOf(reread), "(no error)");
    EXPECT_EQ(reread.logLevel, 1);
    EXPECT_EQ(reread.maxOpenSessions, 0);
    String listing;
    // With false the listing has the "key=value" form of the file, but without the two title lines
    // that the generated file starts with.
    reread.writeSettings(listing, false);
    EXPECT_EQ(listing.cString(), defaultListing(generated.group.cString(), generated.user.cString()));
}

TEST_F(ConfigDirTest, EmptyFileIsRegenerated) {
    // An empty file is handled like one that does not exist: the defaults are written into it.
    auto c = loadText("");
    EXPECT_EQ(errorOf(*c), "(no error)");
    EXPECT_EQ(readFile(path).rfind("# Configuration of Lyrserver\n", 0), 0u);
}

TEST_F(ConfigDirTest, CreationFailuresBecomeTheError) {
    // The constructor does not throw when the file cannot be created; the object exists and
    // carries the error.
    Config noDir("/nonexistent-lyr-dir/config");
    EXPECT_EQ(errorOf(noDir), "can't create configFile /nonexistent-lyr-dir/config");

    // A greeting path that cannot be created: a link into a missing directory.
    std::filesystem::create_symlink(dir + "/missing/greeting", dir + "/greeting");
    auto c = loadText("laser=on\n");
    EXPECT_EQ(errorOf(*c), "can't create " + dir + "/greeting");
}

TEST_F(ConfigDirTest, GreetingAndReservationTexts) {
    // Loading also creates the greeting and the reservation text beside the configuration file.
    // The $ names are written to the file as they stand, without being replaced.
    auto c = loadText("laser=on\n");
    EXPECT_EQ(readFile(dir + "/greeting"),
              "Welcome to Lyrserver.\n\nThis is the contents of " + dir + "/greeting.\n");
    EXPECT_EQ(readFile(dir + "/waitForCD"),
              "The CD-writer No. $writerNo ($writerType) was reserved for $reservedMinutes minutes.\n"
              "Please insert a CD-R(W) and wait until it is ejected!\n"
              "\n"
              "This is the contents of " + dir + "/waitForCD.\n");

    // A greeting with content must survive a reload, whereas the empty one written further down is
    // filled with the default text again.
    writeFile(dir + "/greeting", "Hello from the admin.\n");
    c->load();
    EXPECT_EQ(readFile(dir + "/greeting"), "Hello from the admin.\n");

    writeFile(dir + "/greeting", "");
    c->load();
    EXPECT_EQ(readFile(dir + "/greeting"),
              "Welcome to Lyrserver.\n\nThis is the contents of " + dir + "/greeting.\n");
}

TEST_F(ConfigDirTest, ListingShowsEMailOnErrorAndLogoURLWhenSet) {
    auto c = loadText("eMailOnError=ops@example.invalid\nlogoURL=http://example.invalid/l.png\n");
    ASSERT_EQ(errorOf(*c), "(no error)");
    String file;
    c->writeSettings(file, false);
    std::vector<std::string> fileLines = lines(file.cString());
    EXPECT_TRUE(hasLineStartingWith(fileLines, "eMailOnError=ops@example.invalid")) << file.cString();
    EXPECT_TRUE(hasLineStartingWith(fileLines, "logoURL=http://example.invalid/l.png")) << file.cString();
    // A value that is set takes the place of the commented example, so the "#" form must be gone
    // and not merely be joined by a second line.
    EXPECT_FALSE(hasLineStartingWith(fileLines, "#eMailOnError")) << file.cString();
    EXPECT_FALSE(hasLineStartingWith(fileLines, "#logoURL")) << file.cString();

    auto unset = loadText("laser=on\n");
    String defaults;
    unset->writeSettings(defaults, false);
    std::vector<std::string> defaultLines = lines(defaults.cString());
    EXPECT_TRUE(hasLineStartingWith(defaultLines, "#eMailOnError=")) << defaults.cString();
    EXPECT_FALSE(hasLineStartingWith(defaultLines, "eMailOnError")) << defaults.cString();
}

TEST_F(ConfigDirTest, ConfigPageShowsTheWritersAndNoUserOrGroup) {
    auto c = loadText("CDwriters=0,6,0;1,0,0\nmaxOpenSessions=5\neMailOnError=ops@example.invalid\n");
    ASSERT_EQ(errorOf(*c), "(no error)");
    std::string page = c->configPage().cString();

    // The position 0 ties the match to the start of the page. Unlike the file, the page puts
    // blanks around "=" and ends each setting with a <br>.
    EXPECT_EQ(page.rfind("<html>\n<head><title>Configuration of Lyrserver</title></head><body>\n\n"
                         "<h1># Configuration of Lyrserver</h1>\n\n"
                         "<h2># 1. Features</h2>\naudioCDSupport = on<br>\n",
                         0),
              0u)
        << page;
    // In the first part portNo follows the "2. Server" heading directly, where the file has group
    // and user in between.
    for (const char* part : {"<h2># 2. Server</h2>\nportNo = 12411<br>\n", "CDwriters = 0,6,0;1,0,0<br>\n",
                             "CDROMs = auto<br>\n", "maxOpenSessions = auto<br>\n",
                             "eMailOnError = ops@example.invalid<br>\n"})
        EXPECT_NE(page.find(part), std::string::npos) << part << "\n" << page;
    // Searches for the page's own form with blanks around "=", so that the bare word elsewhere on
    // the page would not count.
    EXPECT_EQ(page.find("group = "), std::string::npos) << page;
    EXPECT_EQ(page.find("user = "), std::string::npos) << page;
    // The closing text is 16 characters long: 7 for each tag and one for each of the two newlines.
    EXPECT_EQ(page.substr(page.size() - 16), "</body>\n</html>\n");
}
