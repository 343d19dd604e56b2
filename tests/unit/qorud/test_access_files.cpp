// qorud's access files: the password, token and ACL parsers (what they take, what they refuse
// and where), crypt(3) hashes, and the decisions made from them for each kind of credential.
#include "access_files.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using qorud::AccessFiles;
using qorud::AccessPaths;
using qorud::Acl;

// openssl passwd -6 -salt qorutest 'right password'; mkpasswd -m yescrypt 'right password'.
constexpr const char* kSha512 =
    "$6$qorutest$UIPXFX50JVabBejOzZYZiQhmL0.5ToqhukKELItHNTZCzeFA51P3ld2vx7Cwg0B/kYmqdJiryY4enruuisOdr.";
constexpr const char* kYescrypt = "$y$j9T$trVWB1s3dF7/gZjgGeJED.$jgP5otGfNO8JzoIdKLvep2r/Xu9DHh2eS.ASU1fahV3";
// At 21 characters this is above the 16 that parseTokenFile demands, so the tokens file built from
// it loads.
constexpr const char* kToken = "0123456789abcdefTOKEN";

TEST(AccessFiles, UserLinesAreReadOrRefusedWithTheirLine)
{
    // One table serves both parsers, with `tokens` choosing between them. A null `error` means
    // that the text must be accepted.
    struct Case {
        const char* description;
        const char* text;
        bool tokens;
        std::map<std::string, std::string> read; // empty with `error`
        const char* error;
    };
    // The first case also covers trimming: the spaces around "bob" and its hash go, and so does
    // the carriage return before the newline. In the refusals the number after "f:" is the line at
    // fault, counted from 1, so the second "alice" is reported at f:2. The short token has 15
    // characters, one below the limit, while the accepted one has exactly 16.
    const Case cases[] = {
        {"hashes, comments and blank lines",
         "# users\n\nalice:$6$x$y\n  bob : $y$j9T$z \r\n",
         false,
         {{"alice", "$6$x$y"}, {"bob", "$y$j9T$z"}},
         nullptr},
        {"a line without a colon", "alice:$6$x$y\nbob\n", false, {}, "f:2: not a line of user:hash"},
        {"a line without a user", ":$6$x$y\n", false, {}, "f:1: not a line of user:hash"},
        {"an empty hash", "alice:\n", false, {}, "f:1: hash of user 'alice' is empty"},
        {"a user twice", "alice:a\nalice:b\n", false, {}, "f:2: user 'alice' is given twice"},
        {"tokens", "carol:0123456789abcdef\n", true, {{"carol", "0123456789abcdef"}}, nullptr},
        {"a short token",
         "carol:0123456789abcde\n",
         true,
         {},
         "f:1: token of user 'carol' is shorter than 16 characters"},
        {"nothing at all", "", false, {}, nullptr},
    };
    for (const Case& c : cases) {
        // The map starts with an entry that no case contains. An accepted text must replace the
        // whole map, so "kept" has to be gone, even for the empty text; a refused one must leave
        // the map exactly as it was, including when the lines before the fault were good.
        std::map<std::string, std::string> out = {{"kept", "as it was"}};
        std::string error;
        bool ok = c.tokens ? qorud::parseTokenFile(c.text, "f", out, error)
                           : qorud::parsePasswordFile(c.text, "f", out, error);
        EXPECT_EQ(ok, c.error == nullptr) << c.description;
        if (c.error) {
            EXPECT_EQ(error, c.error) << c.description;
            EXPECT_EQ(out, (std::map<std::string, std::string>{{"kept", "as it was"}})) << c.description;
        } else {
            EXPECT_EQ(out, c.read) << c.description;
        }
    }
}

TEST(AccessFiles, AclLinesAreReadOrRefusedWithTheirLine)
{
    Acl acl;
    std::string error;
    ASSERT_TRUE(
        qorud::parseAclFile("# anonymous\nread tns1:Device/Status\n"
                            "user alice\nread tns1:Device/Trigger/*\n\tnotify  qoru:notify\n"
                            "user *\nread tns1:VideoSource\n"
                            "user alice\nread tns1:Other\n"
                            "user two words\nread x\n",
                            "acl", acl, error))
        << error;
    // Rights given before the first "user" line belong to anonymous connections, while those under
    // "user *" go to `everyone` and not to a user of that name.
    EXPECT_EQ(acl.anonymous.read, (std::vector<std::string>{"tns1:Device/Status"}));
    // The second "user alice" section adds to the first instead of replacing it or being refused,
    // unlike a repeated user in the password file.
    EXPECT_EQ(acl.users["alice"].read, (std::vector<std::string>{"tns1:Device/Trigger/*", "tns1:Other"}));
    // The line was written with a leading tab and two spaces before the topic, and neither ends up
    // in the stored value.
    EXPECT_EQ(acl.users["alice"].notify, (std::vector<std::string>{"qoru:notify"}));
    EXPECT_EQ(acl.everyone.read, (std::vector<std::string>{"tns1:VideoSource"}));
    EXPECT_EQ(acl.users["two words"].read, (std::vector<std::string>{"x"}));

    const std::pair<const char*, const char*> refused[] = {
        {"user alice\ntopic read x\n", "acl:2: unknown line 'topic read x' (user, read and notify are known)"},
        {"user alice\nwrite x\n", "acl:2: unknown line 'write x' (user, read and notify are known)"},
        {"user\n", "acl:1: 'user' without its argument"},
        {"user alice\n\nread\n", "acl:3: 'read' without its argument"},
        {"pattern read %u/x\n", "acl:1: unknown line 'pattern read %u/x' (user, read and notify are known)"},
    };
    for (const auto& [text, expected] : refused) {
        // The entry put in beforehand must outlive the refusal, so a faulty ACL cannot wipe out
        // the rights already in use.
        Acl kept;
        kept.users["kept"] = {};
        EXPECT_FALSE(qorud::parseAclFile(text, "acl", kept, error)) << text;
        EXPECT_EQ(error, expected);
        EXPECT_EQ(kept.users.count("kept"), 1u) << text;
    }
}

TEST(AccessFiles, CryptHashesOfBothKinds)
{
    // The prefix of the hash tells crypt(3) the method, $6$ for SHA-512 and $y$ for yescrypt, so
    // the same password is checked against both. The near misses differ in a single letter or its
    // case.
    EXPECT_TRUE(qorud::passwordMatches("right password", kSha512));
    EXPECT_FALSE(qorud::passwordMatches("right passwore", kSha512));
    EXPECT_FALSE(qorud::passwordMatches("", kSha512));
    EXPECT_TRUE(qorud::passwordMatches("right password", kYescrypt));
    EXPECT_FALSE(qorud::passwordMatches("Right password", kYescrypt));
    // Locked and unreadable entries match nothing, the empty password included.
    for (const char* locked : {"!", "*", "!$6$qorutest$x", "", "$6$"})
        EXPECT_FALSE(qorud::passwordMatches("", locked)) << locked;
}

// The files of one case in a temporary directory.
class Directory {
public:
    // g_dir_make_tmp hands over a string that the caller must free, so the path is copied into
    // m_path first.
    Directory()
    {
        char* made = g_dir_make_tmp("qorud-access-XXXXXX", nullptr);
        m_path = made;
        g_free(made);
    }
    // The files go before the directory, since g_rmdir refuses one that is not empty. A file
    // written twice is listed twice; the second g_unlink then finds nothing, and its result is
    // ignored.
    ~Directory()
    {
        for (const std::string& file : m_files)
            g_unlink(file.c_str());
        g_rmdir(m_path.c_str());
    }
    // The ofstream is a temporary, so it is flushed and closed by the end of its statement and the
    // text is on disk when the path is returned. Opening truncates, so writing the same name again
    // replaces the content, which the reload test relies on.
    std::string write(const char* name, const std::string& text)
    {
        std::string file = m_path + "/" + name;
        std::ofstream(file) << text;
        m_files.push_back(file);
        return file;
    }

private:
    std::string m_path;
    std::vector<std::string> m_files;
};

// A flat form of the grant that the case table can spell out. An empty `{}` stands for a refusal,
// which has neither a name nor rights.
struct Decision {
    std::optional<std::string> name; // nullopt: refused
    std::vector<std::string> read;
    std::vector<std::string> notify;
};

Decision decide(const AccessFiles& files, const qoru_credentials& credentials)
{
    std::optional<qorud::Grant> grant = files.decide(credentials);
    if (!grant)
        return {};
    return {grant->user, grant->rights.read, grant->rights.notify};
}

TEST(AccessFiles, DecisionsForEachKindOfCredential)
{
    Directory directory;
    // The Unix peer case logs in as whoever runs the tests, so the expected name and the ACL
    // section for it are taken from the running process.
    std::string unixUser = getpwuid(getuid())->pw_name;
    AccessPaths paths;
    // Alice and bob share one password but are hashed by different methods, so both kinds pass
    // through the loaded file as well.
    paths.passwordFile = directory.write("passwords", std::string("alice:") + kSha512 + "\nbob:" + kYescrypt + "\n");
    paths.tokenFile = directory.write("tokens", std::string("carol:") + kToken + "\n");
    // Bob and carol have no section here and so end up with only what "user *" gives. Dave is in
    // neither the password nor the token file: his name can come only from a certificate.
    paths.aclFile = directory.write("acl",
                                    "read anon/topic\nuser alice\nread a/*\nnotify qoru:notify\n"
                                    "user dave\nread d\nuser "
                                        + unixUser + "\nread u\nuser *\nread all\n");
    paths.clientCertificates = true;

    // Zeroing the struct first leaves every kind of credential absent except those set afterwards,
    // so each case offers just one. The defaults describe a TLS connection from another machine;
    // the plain and loopback cases override them.
    auto basic = [](const char* user, const char* password, bool secure = true, bool loopback = false) {
        qoru_credentials c = {};
        c.peer = "192.0.2.7:40000";
        c.user = user;
        c.password = password;
        c.secure = secure;
        c.loopback = loopback;
        return c;
    };
    // No user name goes with a token: "carol" in the expected result comes from the line of the
    // token file that holds it.
    qoru_credentials token = basic(nullptr, nullptr);
    token.token = kToken;
    qoru_credentials wrongToken = token;
    wrongToken.token = "0123456789abcdefTOKEX";
    qoru_credentials certificate = basic(nullptr, nullptr);
    certificate.cert_subject = "CN=dave,O=qoru tests";
    certificate.cert_common_name = "dave";
    // The subject still says CN=dave, yet the case expects a refusal: the name must come from
    // cert_common_name and is not dug out of the subject.
    qoru_credentials nameless = certificate;
    nameless.cert_common_name = nullptr;
    qoru_credentials unixPeer = basic(nullptr, nullptr, false, true);
    unixPeer.unix_peer = 1;
    unixPeer.uid = getuid();
    qoru_credentials nothing = basic(nullptr, nullptr);

    struct Case {
        const char* description;
        qoru_credentials credentials;
        bool allowAnonymous;
        bool allowPlainAuth;
        Decision expected;
    };
    const Case cases[] = {
        {"right password over TLS",
         basic("alice", "right password"),
         false,
         false,
         {"alice", {"a/*", "all"}, {"qoru:notify"}}},
        {"yescrypt", basic("bob", "right password"), false, false, {"bob", {"all"}, {}}},
        {"wrong password", basic("alice", "wrong"), false, false, {}},
        {"unknown user", basic("zoe", "right password"), false, false, {}},
        {"password over plain ws from another machine", basic("alice", "right password", false), false, false, {}},
        {"the same, allowed",
         basic("alice", "right password", false),
         false,
         true,
         {"alice", {"a/*", "all"}, {"qoru:notify"}}},
        {"password over plain ws on this machine",
         basic("alice", "right password", false, true),
         false,
         false,
         {"alice", {"a/*", "all"}, {"qoru:notify"}}},
        {"token", token, false, false, {"carol", {"all"}, {}}},
        {"wrong token", wrongToken, false, false, {}},
        {"certificate", certificate, false, false, {"dave", {"d", "all"}, {}}},
        {"certificate without a CN", nameless, false, false, {}},
        {"Unix peer", unixPeer, false, false, {unixUser, {"u", "all"}, {}}},
        {"no credentials", nothing, false, false, {}},
        {"no credentials, anonymous allowed", nothing, true, false, {"anonymous", {"anon/topic"}, {}}},
    };
    for (const Case& c : cases) {
        // The paths are copied and a new AccessFiles is loaded for each case, so the two flags of
        // one case cannot leak into the next.
        AccessPaths withFlags = paths;
        withFlags.allowAnonymous = c.allowAnonymous;
        withFlags.allowPlainAuth = c.allowPlainAuth;
        AccessFiles files(withFlags);
        std::string error;
        ASSERT_TRUE(files.load(error)) << error;
        Decision got = decide(files, c.credentials);
        EXPECT_EQ(got.name, c.expected.name) << c.description;
        EXPECT_EQ(got.read, c.expected.read) << c.description;
        EXPECT_EQ(got.notify, c.expected.notify) << c.description;
    }

    // Without an ACL, a user who logged in has every right; without credentials asked for, anyone.
    AccessPaths open;
    // With only a password file set, alice's login yields "*" for both kinds of right, where the
    // ACL above limited her to named topics.
    open.passwordFile = paths.passwordFile;
    AccessFiles passwordsOnly(open);
    std::string error;
    ASSERT_TRUE(passwordsOnly.load(error)) << error;
    Decision all = decide(passwordsOnly, basic("alice", "right password"));
    EXPECT_EQ(all.read, (std::vector<std::string>{"*"}));
    EXPECT_EQ(all.notify, (std::vector<std::string>{"*"}));
    // No passwords, tokens or certificates are set up here, so there is nothing to log in with. A
    // connection without credentials is then accepted as "anonymous", although this test does not
    // set allowAnonymous as the table case had to.
    AccessPaths aclOnly;
    aclOnly.aclFile = paths.aclFile;
    AccessFiles rightsOnly(aclOnly);
    ASSERT_TRUE(rightsOnly.load(error)) << error;
    EXPECT_EQ(decide(rightsOnly, nothing).name, "anonymous");
}

TEST(AccessFiles, ReloadKeepsWhatAFaultyFileHad)
{
    Directory directory;
    AccessPaths paths;
    paths.passwordFile = directory.write("passwords", std::string("alice:") + kSha512 + "\n");
    paths.aclFile = directory.write("acl", "user alice\nread a\n");
    AccessFiles files(paths);
    std::string error;
    ASSERT_TRUE(files.load(error)) << error;
    qoru_credentials alice = {};
    alice.user = "alice";
    alice.password = "right password";
    // Marked as secure because a password over a plain connection from elsewhere is refused unless
    // allowPlainAuth is set.
    alice.secure = 1;

    // Both files are overwritten under the paths that `files` already knows. The ACL stays valid
    // with "b" in place of "a", while the password line loses its colon and is refused. Each file
    // must therefore be judged by itself: one shared verdict would either drop alice's login or
    // hold back her new rights.
    directory.write("acl", "user alice\nread b\n");
    directory.write("passwords", "alice\n");
    files.reload();
    Decision got = decide(files, alice);
    EXPECT_EQ(got.name, "alice");                         // the old passwords
    EXPECT_EQ(got.read, (std::vector<std::string>{"b"})); // the new rights
}

} // namespace
