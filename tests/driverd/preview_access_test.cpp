// Who may see the preview page. A loopback port is open to every account on
// the machine and to every site open in the user's browser: nothing is
// served without the run's token, nor under a name that is not this
// machine's, nor to a page of another origin. The driver runs as a real
// process with frames flowing; requests are written byte by byte on real
// sockets, so every header is the test's own.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DriverHarness.h"
#include "Preview.h"
#include "support/TempEnv.h"

namespace {

using driverdtest::Client;
using driverdtest::DriverProcess;
using driverdtest::SteadyClock;

// ------------------------------------------------------------ the checks themselves

TEST(PreviewHostTest, OnlyThisMachinesOwnNamesAtThePort) {
    struct Case {
        const char* host;
        bool own;
    };
    // The host must be an address literal, localhost or the bound name, and the port must match
    // digit for digit: 08090 is refused although it is the same number. Names that merely begin
    // with an accepted one are refused.
    const Case cases[] = {
        {"127.0.0.1:8090", true},
        {"localhost:8090", true},
        {"LocalHost:8090", true},
        {"[::1]:8090", true},
        {"192.168.1.20:8090", true},  // an address literal cannot be rebound
        {"camera-box:8090", true},    // the bound name
        {"evil.example:8090", false},
        {"127.0.0.1.evil.example:8090", false},
        {"localhost.evil.example:8090", false},
        {"localhost.:8090", false},
        {"127.0.0.1:8091", false},
        {"127.0.0.1:08090", false},
        {"127.0.0.1:8090:8090", false},
        {"127.0.0.1:", false},
        {"127.0.0.1", false},  // a browser leaves the port out only for 80
        {"::1:8090", false},
        {"[::1]8090", false},
        {"[::1", false},
        {"[evil.example]:8090", false},
        {"256.0.0.1:8090", false},
        {"127.0.0:8090", false},
        {"1.2.3.4.5:8090", false},
        {":8090", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        // The second argument is the name the page was bound to, which is why camera-box passes
        // here although it is neither an address nor localhost.
        EXPECT_EQ(driverd::IsOwnHost(c.host, "camera-box", 8090), c.own);
    }
    // Port 80 is the HTTP default and may be left out of Host; the name still has to be one of the
    // machine's own.
    EXPECT_TRUE(driverd::IsOwnHost("127.0.0.1", "127.0.0.1", 80));
    EXPECT_FALSE(driverd::IsOwnHost("evil.example", "127.0.0.1", 80));
}

TEST(PreviewBearerTest, OnlyTheBearerSchemeWithTheWholeSecret) {
    const std::string secret(64, 'a');
    struct Case {
        std::string authorization;
        bool holds;
    };
    const Case cases[] = {
        {"Bearer " + secret, true},
        {"bearer " + secret, true},
        {"Bearer  " + secret + " ", true},
        {"Bearer " + secret.substr(1), false},
        {"Bearer " + secret + "a", false},
        {"Bearer " + std::string(63, 'a') + "b", false},
        {"Basic " + secret, false},
        {"Bearer" + secret, false},
        {secret, false},
        {"Bearer ", false},
        {"Bearer", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.authorization);
        EXPECT_EQ(driverd::BearerHolds(c.authorization, secret), c.holds);
    }
    // An empty secret opens nothing.
    EXPECT_FALSE(driverd::SameSecret("", ""));
    EXPECT_FALSE(driverd::BearerHolds("Bearer ", ""));
}

TEST(PreviewTokenTest, ThirtyTwoRandomBytesAfreshEachTime) {
    std::string first, second, reason;
    ASSERT_TRUE(driverd::MakeToken(first, reason)) << reason;
    ASSERT_TRUE(driverd::MakeToken(second, reason)) << reason;
    for (const auto& token : {first, second}) {
        // 32 bytes written as two hexadecimal digits each make 64 characters.
        ASSERT_EQ(token.size(), 64u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    }
    // Two equal tokens of this length are practically impossible by chance, so equality would mean
    // a fixed or repeated source.
    EXPECT_NE(first, second);
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    // lstat describes a symbolic link itself, not its target, which the link checks below depend
    // on. The result includes the file type, so callers mask with 07777 for permissions; 0 stands
    // for a missing path.
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A file that cannot be opened reads as an empty string, so callers compare with the full
    // expected text.
    text << in.rdbuf();
    return text.str();
}

TEST(PreviewTokenFileTest, ANewPrivateFileNeverWrittenThroughWhatWasThere) {
    TempEnv env;
    const std::string token(64, 'c');
    std::string reason;

    const std::string fresh = env.Path("fresh.token");
    ASSERT_TRUE(driverd::WriteTokenFile(fresh, token, reason)) << reason;
    EXPECT_EQ(ReadAll(fresh), token + "\n");
    // 0600 lets only the owner read and write; the mask also covers the set-id and sticky bits.
    EXPECT_EQ(ModeOf(fresh) & 07777, 0600u);

    // An earlier run's file is replaced by a new one: a second name of the
    // old file keeps the old text, and the loose mode does not carry over.
    const std::string earlier = env.Path("earlier.token");
    const std::string second = env.Path("second-name");
    TempEnv::WriteFile(earlier, "stale\n");
    ASSERT_EQ(::chmod(earlier.c_str(), 0644), 0);
    // A hard link is a second name for the same file. If the token were written into the old file
    // in place, the new text would appear under this name as well.
    ASSERT_EQ(::link(earlier.c_str(), second.c_str()), 0);
    ASSERT_TRUE(driverd::WriteTokenFile(earlier, token, reason)) << reason;
    EXPECT_EQ(ReadAll(earlier), token + "\n");
    EXPECT_EQ(ModeOf(earlier) & 07777, 0600u);
    EXPECT_EQ(ReadAll(second), "stale\n");

    // Anything but a regular file of this user is left as it is.
    const std::string target = env.Path("target.txt");
    TempEnv::WriteFile(target, "precious\n");
    const std::string link = env.Path("link.token");
    const std::string dangling = env.Path("dangling.token");
    const std::string nowhere = env.Path("nowhere.txt");
    const std::string folder = env.Path("folder.token");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // The target does not exist, so opening this link for writing in the ordinary way would create
    // it; nowhere.txt must still be missing at the end.
    ASSERT_EQ(::symlink(nowhere.c_str(), dangling.c_str()), 0);
    std::filesystem::create_directories(folder);
    std::vector<std::string> refused = {link, dangling, folder};
    const std::string foreign = env.Path("foreign.token");
    // Only root can give a file to another user, so this case joins the list only then. 65534 is
    // commonly the nobody account.
    if (::geteuid() == 0) {
        TempEnv::WriteFile(foreign, "theirs\n");
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        refused.push_back(foreign);
    }
    for (const auto& path : refused) {
        SCOPED_TRACE(path);
        // Cleared each time, so that a reason left from the previous path cannot satisfy the
        // check.
        reason.clear();
        EXPECT_FALSE(driverd::WriteTokenFile(path, token, reason));
        EXPECT_NE(reason.find(path), std::string::npos) << reason;
        // The reason may be shown to the user, so it names the path but must not contain the
        // token.
        EXPECT_EQ(reason.find(token), std::string::npos) << reason;
    }
    // The refusals must also have had no effect: the link's target keeps its text, and the link
    // and the folder are still what they were.
    EXPECT_EQ(ReadAll(target), "precious\n");
    EXPECT_FALSE(std::filesystem::exists(nowhere));
    EXPECT_TRUE(S_ISLNK(ModeOf(link)));
    EXPECT_TRUE(S_ISDIR(ModeOf(folder)));
    if (::geteuid() == 0) {
        EXPECT_EQ(ReadAll(foreign), "theirs\n");
    }
}

// ------------------------------------------------------------ the driver's page

struct Answer {
    int status = 0;  // 0: no HTTP answer
    std::string head;
    std::string body;
    std::string all;
};

// Sends request on a new connection to the page and reads what comes back:
// until the server closes, `limit` bytes or `wait` passed.
Answer Ask(int port, const std::string& request, std::size_t limit = 256 * 1024,
           std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    // Status stays 0 when the socket, the connection or the send fails, so callers that expect a
    // real status fail on it. A request counts as sent only when one send call takes all of it.
    Answer answer;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return answer;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        const auto until = SteadyClock::now() + wait;
        char buffer[16384];
        // The limit is looked at between reads, so the answer can exceed it by less than one
        // buffer. Streams need it, because the server does not end them.
        while (answer.all.size() < limit) {
            // The time left is worked out anew for each read, so a server that sends slowly cannot
            // stretch the total beyond wait.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
            pollfd p{fd, POLLIN, 0};
            // A negative timeout would make poll wait forever, so time that has run out is caught
            // before the call.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            // 0 means the server closed and a negative value is an error; either way, what has
            // arrived so far is kept and parsed.
            if (n <= 0) break;
            answer.all.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    const auto headEnd = answer.all.find("\r\n\r\n");
    // Without a blank line headEnd is npos and the whole text becomes the head, while the body
    // stays empty.
    answer.head = answer.all.substr(0, headEnd);
    if (headEnd != std::string::npos) answer.body = answer.all.substr(headEnd + 4);
    // In "HTTP/1.1 403 ..." the status starts at index 9, after eight characters and a space. More
    // than 12 characters means all three digits are there.
    if (answer.all.rfind("HTTP/1.", 0) == 0 && answer.all.size() > 12)
        answer.status = std::atoi(answer.all.c_str() + 9);
    return answer;
}

// A header line of an answer's head, without its name; empty when missing.
std::string HeaderOf(const Answer& answer, const std::string& name) {
    std::istringstream lines(answer.head);
    for (std::string line; std::getline(lines, line);) {
        // getline splits at the line feed and leaves the carriage return behind.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Header names are compared without regard to case. The length test keeps the substr in
        // range: for "Location: /" the name has 8 characters and the value begins at 10, after the
        // colon and one space. The first match wins.
        if (line.size() > name.size() + 1 && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
            line[name.size()] == ':')
            return line.substr(name.size() + 2);
    }
    return {};
}

bool HasPicture(const std::string& bytes) {
    // The opening bytes of a JPEG or PNG are looked for anywhere in the text, because in a stream
    // they come after the part headers.
    return bytes.find("\xFF\xD8\xFF") != std::string::npos || bytes.find("\x89PNG") != std::string::npos;
}

// Every route the page has, and one it has not.
struct Route {
    const char* method;
    const char* path;
    const char* body;  // sent as a form; nullptr: no body
};
const Route kRoutes[] = {
    {"GET", "/", nullptr},
    {"HEAD", "/", nullptr},
    {"GET", "/stats", nullptr},
    {"GET", "/raw.mjpg", nullptr},
    {"GET", "/processed.mjpg", nullptr},
    {"GET", "/snapshot.png", nullptr},
    {"GET", "/settings", nullptr},
    {"POST", "/settings", "eye=1&track=1"},
    {"POST", "/ticket", "stream=raw"},
    {"GET", "/no-such-route", nullptr},
};

// No Host header is added here; the caller passes it among the headers, so a test can send a
// foreign one or none.
std::string Request(const Route& route, const std::string& query, const std::vector<std::string>& headers) {
    std::string request = std::string(route.method) + " " + route.path + query + " HTTP/1.1\r\n";
    for (const auto& header : headers) request += header + "\r\n";
    // Asks the server to close after its answer, which is how Ask recognises the end of an
    // ordinary page without waiting for its timeout.
    request += "Connection: close\r\n";
    if (route.body != nullptr) {
        request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(std::strlen(route.body)) + "\r\n\r\n" + route.body;
    } else {
        request += "\r\n";
    }
    return request;
}

class PreviewAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        driver_ = std::make_unique<DriverProcess>(std::vector<std::string>{
            "--format", "yuy2", "--size", "320x240", "--fps", "30", "--preview", "127.0.0.1:0", "--preview-token",
            TokenFile()});
        ASSERT_TRUE(driver_->WaitReady()) << driver_->Err();
        address_ = driverdtest::WaitForPreview(*driver_);
        ASSERT_GT(address_.port, 0) << driver_->Out();
        ASSERT_EQ(address_.token.size(), 64u) << address_.url;
        // A plug-in stand-in that hands every frame back as it came, so both
        // streams, the figures and the snapshot have something to show.
        plugin_ = std::thread([this] {
            Client client;
            HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
            if (client.Open(event) == 1)
                while (!stop_.load() && client.Frame().ok) {
                }
            CloseHandle(event);
        });
        // With the token the snapshot is there: what is refused below is
        // refused for want of access, not for want of frames.
        const auto until = SteadyClock::now() + std::chrono::seconds(60);
        Answer snapshot;
        while (SteadyClock::now() < until) {
            snapshot = Ask(Port(), Request({"GET", "/snapshot.png", nullptr}, "", {OwnHost(), Bearer()}));
            if (snapshot.status == 200) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_EQ(snapshot.status, 200) << snapshot.head;
        ASSERT_TRUE(HasPicture(snapshot.body));
    }
    void TearDown() override {
        stop_ = true;
        if (plugin_.joinable()) plugin_.join();
        if (driver_) {
            EXPECT_EQ(driver_->Terminate(), 0) << driver_->Err();
        }
    }

    std::string TokenFile() const { return env_.Path("preview.token"); }
    int Port() const { return address_.port; }
    const std::string& Token() const { return address_.token; }
    std::string OwnHost() const { return "Host: 127.0.0.1:" + std::to_string(Port()); }
    std::string Cookie(const std::string& value) const {
        return "Cookie: smartcam_preview_" + std::to_string(Port()) + "=" + value;
    }
    std::string Bearer() const { return "Authorization: Bearer " + Token(); }

    // The eye setting as the page reads it back; null while never written.
    nlohmann::json StoredEye() {
        const Answer read = Ask(Port(), Request({"GET", "/settings", nullptr}, "", {OwnHost(), Bearer()}));
        EXPECT_EQ(read.status, 200) << read.all;
        const auto json = nlohmann::json::parse(read.body, nullptr, false);
        return json.is_object() ? json.value("eye", nlohmann::json()) : nlohmann::json("unreadable");
    }

    // Members are destroyed in reverse order, so the folder with the token file and the driver's
    // state outlives the driver process that uses it.
    TempEnv env_;
    std::unique_ptr<DriverProcess> driver_;
    driverdtest::PreviewAddress address_;
    std::atomic<bool> stop_{false};
    std::thread plugin_;
};

TEST_F(PreviewAccessTest, NothingWithoutTheTokenUnderAForeignNameOrFromAForeignPage) {
    const std::string port = std::to_string(Port());
    std::string wrong = Token();
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    const std::string token = "?token=" + Token();
    struct Attempt {
        const char* what;
        std::string query;
        std::vector<std::string> headers;
    };
    const std::vector<Attempt> attempts = {
        {"no token", "", {OwnHost()}},
        {"no token, under localhost", "", {"Host: localhost:" + port}},
        {"a wrong token", "?token=" + wrong, {OwnHost()}},
        {"a part of the token", "?token=" + Token().substr(0, 32), {OwnHost()}},
        {"an empty token", "?token=", {OwnHost()}},
        {"a wrong cookie", "", {OwnHost(), Cookie(wrong)}},
        {"the token in another port's cookie",
         "",
         {OwnHost(), "Cookie: smartcam_preview_" + std::to_string(Port() + 1) + "=" + Token()}},
        {"the token in a cookie of another name", "", {OwnHost(), "Cookie: token=" + Token()}},
        // What a browser would hand to a server on another port of this host.
        {"the token in this port's cookie", "", {OwnHost(), Cookie(Token())}},
        {"a wrong bearer token", "", {OwnHost(), "Authorization: Bearer " + wrong}},
        {"the token under another scheme", "", {OwnHost(), "Authorization: Basic " + Token()}},
        {"the token as a ticket", "?ticket=" + Token(), {OwnHost()}},
        {"a rebound name, token in the query", token, {"Host: evil.example:" + port}},
        {"a rebound name, token in the cookie", "", {"Host: evil.example:" + port, Bearer()}},
        {"a name ending in ours", token, {"Host: 127.0.0.1.evil.example:" + port}},
        {"another port", token, {"Host: 127.0.0.1:" + std::to_string(Port() + 1)}},
        {"no Host at all", token, {}},
        {"another site's page", "", {OwnHost(), Bearer(), "Origin: http://evil.example"}},
        {"another port's page", "", {OwnHost(), Bearer(), "Origin: http://127.0.0.1:" + std::to_string(Port() + 1)}},
        {"a sandboxed page", "", {OwnHost(), Bearer(), "Origin: null"}},
    };
    for (const auto& attempt : attempts) {
        for (const Route& route : kRoutes) {
            SCOPED_TRACE(std::string(attempt.what) + ": " + route.method + " " + route.path);
            const Answer answer = Ask(Port(), Request(route, attempt.query, attempt.headers));
            EXPECT_EQ(answer.status, 403) << answer.head;
            EXPECT_FALSE(HasPicture(answer.all));
            EXPECT_EQ(answer.all.find("multipart"), std::string::npos);
            EXPECT_EQ(answer.all.find("inFps"), std::string::npos);
            EXPECT_EQ(answer.all.find("<html"), std::string::npos);
            EXPECT_EQ(answer.all.find("Set-Cookie"), std::string::npos);
            EXPECT_EQ(answer.all.find(Token()), std::string::npos);
        }
    }
    // None of the refused posts changed a setting.
    EXPECT_EQ(StoredEye(), nlohmann::json());
}

TEST_F(PreviewAccessTest, ThePrintedAddressOpensThePageWhoseScriptSendsTheToken) {
    // The first visit: the page itself, and no cookie for the browser to
    // hand to another port's server.
    const std::string path = address_.url.substr(address_.url.find('/', std::strlen("http://")));
    ASSERT_EQ(path, "/?token=" + Token());
    const Answer visit = Ask(Port(), "GET " + path + " HTTP/1.1\r\n" + OwnHost() + "\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(visit.status, 200) << visit.head;
    EXPECT_EQ(HeaderOf(visit, "Set-Cookie"), "");
    EXPECT_EQ(HeaderOf(visit, "Referrer-Policy"), "no-referrer");
    EXPECT_NE(visit.body.find("history.replaceState"), std::string::npos);
    EXPECT_NE(visit.body.find("Authorization"), std::string::npos);
    EXPECT_EQ(visit.all.find(Token()), std::string::npos);

    // With the token in a header, under each of the machine's names and
    // from the page itself, everything is there; the streams by ticket.
    for (const std::string name : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(name);
        const std::string host = "Host: " + name + ":" + std::to_string(Port());
        const std::string origin = "Origin: http://" + name + ":" + std::to_string(Port());
        const Answer page = Ask(Port(), Request({"GET", "/", nullptr}, "", {host, Bearer()}));
        EXPECT_EQ(page.status, 200);
        EXPECT_NE(page.body.find("?ticket="), std::string::npos);
        EXPECT_EQ(page.all.find(Token()), std::string::npos);
        for (const std::string stream : {"raw", "processed"}) {
            SCOPED_TRACE(stream);
            const std::string route = "/" + stream + ".mjpg";
            const std::string other = stream == "raw" ? "/processed.mjpg" : "/raw.mjpg";
            const Answer given =
                Ask(Port(), Request({"POST", "/ticket", nullptr}, "?stream=" + stream, {host, Bearer(), origin}));
            ASSERT_EQ(given.status, 200) << given.all;
            const auto json = nlohmann::json::parse(given.body, nullptr, false);
            ASSERT_TRUE(json.is_object() && json["ticket"].is_string()) << given.body;
            const std::string ticket = json["ticket"];
            EXPECT_NE(ticket, Token());
            // Good for its own stream only, and once.
            EXPECT_EQ(Ask(Port(), Request({"GET", other.c_str(), nullptr}, "?ticket=" + ticket, {host})).status, 403);
            const Answer answer = Ask(Port(), Request({"GET", route.c_str(), nullptr}, "?ticket=" + ticket, {host}),
                                      64 * 1024, std::chrono::seconds(30));
            EXPECT_EQ(answer.status, 200) << answer.head;
            EXPECT_TRUE(HasPicture(answer.body));
            EXPECT_EQ(Ask(Port(), Request({"GET", route.c_str(), nullptr}, "?ticket=" + ticket, {host})).status, 403);
            // A stream opens with the token in a header too.
            const Answer byHeader = Ask(Port(), Request({"GET", route.c_str(), nullptr}, "", {host, Bearer()}),
                                        64 * 1024, std::chrono::seconds(30));
            EXPECT_EQ(byHeader.status, 200) << byHeader.head;
            EXPECT_TRUE(HasPicture(byHeader.body));
        }
        const Answer stats = Ask(Port(), Request({"GET", "/stats", nullptr}, "", {host, Bearer()}));
        EXPECT_EQ(stats.status, 200);
        EXPECT_NE(stats.body.find("inFps"), std::string::npos);
        const Answer snapshot = Ask(Port(), Request({"GET", "/snapshot.png", nullptr}, "", {host, Bearer()}));
        EXPECT_EQ(snapshot.status, 200);
        EXPECT_TRUE(HasPicture(snapshot.body));
        const Answer post =
            Ask(Port(), Request({"POST", "/settings", "eye=1&track=1"}, "", {host, Bearer(), origin}));
        EXPECT_EQ(post.status, 200) << post.all;
    }
    EXPECT_EQ(StoredEye(), 1);

    // A script or a test may use the token in the query instead, on any route.
    const Answer byQuery =
        Ask(Port(), Request({"GET", "/raw.mjpg", nullptr}, "?token=" + Token(), {OwnHost()}), 64 * 1024,
            std::chrono::seconds(30));
    EXPECT_EQ(byQuery.status, 200);
    EXPECT_TRUE(HasPicture(byQuery.body));
    const Answer postByQuery =
        Ask(Port(), Request({"POST", "/settings", "eye=0"}, "?token=" + Token(), {OwnHost()}));
    EXPECT_EQ(postByQuery.status, 200) << postByQuery.all;
    EXPECT_EQ(StoredEye(), 0);
}

TEST_F(PreviewAccessTest, TheTokenIsInTheAddressAndThePrivateFileOnly) {
    EXPECT_EQ(ReadAll(TokenFile()), Token() + "\n");
    EXPECT_EQ(ModeOf(TokenFile()) & 07777, 0600u);
    // Some stats lines first, then the driver's whole output.
    const auto until = SteadyClock::now() + std::chrono::seconds(30);
    // Waits for a second line that starts with stats. While there is not even a first one, the
    // inner search gives npos, and npos + 1 wraps to 0, so the outer search starts at the front
    // and fails as well.
    while (driver_->Out().find("\nstats", driver_->Out().find("\nstats") + 1) == std::string::npos &&
           SteadyClock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop_ = true;
    // Joined here, before the driver ends; TearDown then finds a thread that is no longer joinable
    // and skips it.
    plugin_.join();
    ASSERT_EQ(driver_->Terminate(), 0) << driver_->Err();
    const std::string out = driver_->Out();
    const auto at = out.find(Token());
    ASSERT_NE(at, std::string::npos);
    // A second search from just behind the first match shows that the token is printed once in the
    // whole run, stats lines included.
    EXPECT_EQ(out.find(Token(), at + 1), std::string::npos) << out;
    // Finds the line around the token. If it is the first line, rfind gives npos and adding 1
    // makes that 0, the start of the output.
    const auto lineStart = at == 0 ? 0 : out.rfind('\n', at) + 1;
    EXPECT_EQ(out.substr(lineStart, out.find('\n', at) - lineStart), "preview " + address_.url);
    EXPECT_EQ(address_.url, "http://127.0.0.1:" + std::to_string(Port()) + "/?token=" + Token());
    EXPECT_EQ(driver_->Err().find(Token()), std::string::npos);
    // Gone with the run it opened.
    EXPECT_FALSE(std::filesystem::exists(TokenFile()));
    // The driver has already been ended and its status checked, so TearDown must not terminate it
    // again.
    driver_.reset();
}

// In a child that is nobody: asks each request's status on its own
// connection and exits 0 when every one was 403, 1 + the index of the first
// that was not, 100 when it could not become nobody, 101 when it could read
// the token file. After fork() in a process with threads: no heap, plain
// system calls only.
[[noreturn]] void AskAsNobody(const sockaddr_in& addr, const std::vector<std::string>& requests,
                              const char* tokenFile) {
    // The order is fixed: groups first, then the group id, the user id last, because after setuid
    // the process no longer has the right to change the others. Each result counts, since going on
    // as root would make the test meaningless.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0 || ::geteuid() != 65534)
        ::_exit(100);
    // The open itself must fail for this user; getting a descriptor is already the failure,
    // without reading a byte.
    if (::open(tokenFile, O_RDONLY | O_CLOEXEC) >= 0) ::_exit(101);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A connection that fails is reported like a wrong status, with the index of its request,
        // so it cannot pass for a refusal.
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1 + i);
        const std::string& request = requests[i];
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            ::_exit(1 + i);
        // Room for the 12 characters of "HTTP/1.1 403" and a terminator; the rest of the answer is
        // not needed.
        char status[13] = {};
        std::size_t got = 0;
        // recv may deliver fewer bytes than asked for, so the loop collects until 12 are there. A
        // silence of ten seconds or a closed connection leaves got short, which counts as a
        // failure below.
        while (got < 12) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) break;
            const ssize_t n = ::recv(fd, status + got, 12 - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
        // The comparison starts at index 8, behind the version, and includes the space before the
        // digits.
        if (got != 12 || std::memcmp(status + 8, " 403", 4) != 0) ::_exit(1 + i);
    }
    ::_exit(0);
}

TEST_F(PreviewAccessTest, AnotherLocalUserGetsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can play another local user";
    std::vector<std::string> requests;
    // Built before the fork, since the child must not allocate; it only reads these strings. They
    // carry the right host and no token.
    for (const Route& route : kRoutes) requests.push_back(Request(route, "", {OwnHost()}));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(Port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string tokenFile = TokenFile();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child does not return from this call, so the checks below run only in the parent.
    if (pid == 0) AskAsNobody(addr, requests, tokenFile.c_str());
    int status = 0;
    const auto until = SteadyClock::now() + std::chrono::seconds(60);
    // waitpid gives 0 while the child still runs, so the parent can watch the clock. A child that
    // hangs is killed and then waited for, so that it does not remain as a zombie.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (SteadyClock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << "the other user's child hung";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    ASSERT_NE(code, 100) << "could not become nobody";
    ASSERT_NE(code, 101) << "nobody could read the token file";
    // Turns the exit code back into a position in kRoutes: 3 means index 2, GET /stats. For 0 the
    // subtraction wraps to a huge number, which is why the code is tested before failed is used.
    const std::size_t failed = static_cast<std::size_t>(code) - 1;
    if (code != 0 && failed < std::size(kRoutes))
        ADD_FAILURE() << "nobody was answered other than 403: " << kRoutes[failed].method << " " << kRoutes[failed].path;
    EXPECT_EQ(code, 0);
    // The post to /settings was among the requests, so a setting that was never written confirms
    // that its 403 came without a side effect.
    EXPECT_EQ(StoredEye(), nlohmann::json());
}

// ------------------------------------------------------------ what a request may send, and how slowly

// The driver's resident memory in KiB, from /proc.
long ResidentKib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

int ConnectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The status of an answer waiting on fd (0: none within wait).
int StatusOn(int fd, std::chrono::milliseconds wait) {
    std::string got;
    const auto until = SteadyClock::now() + wait;
    char buffer[4096];
    while (got.size() < 12) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got.rfind("HTTP/1.", 0) == 0 && got.size() >= 12 ? std::atoi(got.c_str() + 9) : 0;
}

struct Flooded {
    int status = 0;
    std::size_t sent = 0;
};

// Sends start, then filler again and again until the server answers, stops
// taking bytes, or cap bytes went.
Flooded Flood(int port, const std::string& start, const std::string& filler, std::size_t cap) {
    Flooded result;
    const int fd = ConnectTo(port);
    if (fd < 0) return result;
    std::string chunk;
    while (chunk.size() < 64 * 1024) chunk += filler;
    bool first = true;
    const auto until = SteadyClock::now() + std::chrono::seconds(30);
    while (result.sent < cap && SteadyClock::now() < until) {
        pollfd p{fd, POLLIN | POLLOUT, 0};
        if (::poll(&p, 1, 1000) < 0) break;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) break;
        if (!(p.revents & POLLOUT)) continue;
        const std::string& piece = first ? start : chunk;
        const ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EAGAIN) continue;
        if (n <= 0) break;
        if (first && static_cast<std::size_t>(n) != start.size()) break;
        first = false;
        result.sent += static_cast<std::size_t>(n);
    }
    result.status = StatusOn(fd, std::chrono::seconds(10));
    ::close(fd);
    return result;
}

TEST_F(PreviewAccessTest, RequestsTooLargeAreRefusedBeforeTheyAreKept) {
    // What a refused request could have pushed into the sockets' buffers
    // stays far below this; the old server took every byte it was sent.
    constexpr std::size_t kCap = 64u << 20;
    constexpr std::size_t kBound = 16u << 20;
    const std::string host = OwnHost() + "\r\n";
    struct Case {
        const char* what;
        std::string start;
        std::string filler;
    };
    const Case cases[] = {
        {"a header line that never ends, without the token", "GET /stats HTTP/1.1\r\n" + host + "X-Long: ", "a"},
        {"a header line that never ends, with the token", "GET /stats HTTP/1.1\r\n" + host + Bearer() + "\r\nX-Long: ",
         "a"},
        {"header lines that never end", "GET /stats HTTP/1.1\r\n" + host, "X-Many: aaaaaaaaaaaaaaaaaaaaaa\r\n"},
        {"a request line that never ends", "GET /stats?token=" + Token() + "&x=", "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const long before = ResidentKib(driver_->Pid());
        const Flooded flooded = Flood(Port(), c.start, c.filler, kCap);
        const long after = ResidentKib(driver_->Pid());
        EXPECT_EQ(flooded.status, 431);
        EXPECT_LT(flooded.sent, kBound);
        ASSERT_GT(before, 0);
        EXPECT_LT(after - before, 16 * 1024) << "KiB grown";
        std::cout << "[ figures  ] " << c.what << ": " << flooded.sent << " bytes taken before the answer, "
                  << (after - before) << " KiB grown\n";
    }
    // A body beyond its limit is refused from its length alone.
    const Answer body = Ask(Port(), "POST /settings HTTP/1.1\r\n" + host + Bearer() +
                                        "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                        "Content-Length: 100000000\r\n\r\neye=1");
    EXPECT_EQ(body.status, 413) << body.head;
    EXPECT_EQ(StoredEye(), nlohmann::json());
}

// Sends one byte of a never-ending header on each connection every half
// second until stop.
class Dribblers {
public:
    Dribblers(int port, std::size_t count, const std::string& start) {
        for (std::size_t i = 0; i < count; ++i) {
            const int fd = ConnectTo(port);
            if (fd >= 0 && ::send(fd, start.data(), start.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(start.size()))
                fds_.push_back(fd);
            else if (fd >= 0)
                ::close(fd);
        }
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                for (const int fd : fds_) (void)::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
        });
    }
    ~Dribblers() {
        Stop();
        for (const int fd : fds_) ::close(fd);
    }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    const std::vector<int>& Fds() const { return fds_; }

private:
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// MJPEG parts of a stream that arrive in `span`.
int PartsIn(int port, const std::string& request, std::chrono::milliseconds span) {
    const int fd = ConnectTo(port);
    if (fd < 0 || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return -1;
    std::string got;
    int parts = 0;
    const auto until = SteadyClock::now() + span;
    char buffer[65536];
    while (SteadyClock::now() < until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t at; (at = got.find("--smartcamframe")) != std::string::npos;) {
            ++parts;
            got.erase(0, at + 1);
        }
        if (got.size() > 64) got.erase(0, got.size() - 64);
    }
    ::close(fd);
    return parts;
}

TEST_F(PreviewAccessTest, SlowConnectionsKeepNobodyWaiting) {
    constexpr std::size_t kSlow = 24;
    Dribblers slow(Port(), kSlow, "GET /stats HTTP/1.1\r\n" + OwnHost() + "\r\nX-Slow: ");
    ASSERT_EQ(slow.Fds().size(), kSlow);
    // Long enough for every slow one to have been taken up by the server.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto asked = SteadyClock::now();
    const Answer stats = Ask(Port(), Request({"GET", "/stats", nullptr}, "", {OwnHost(), Bearer()}));
    const auto took = std::chrono::duration<double, std::milli>(SteadyClock::now() - asked).count();
    EXPECT_EQ(stats.status, 200) << stats.head;
    EXPECT_NE(stats.body.find("inFps"), std::string::npos);
    const int parts =
        PartsIn(Port(), Request({"GET", "/raw.mjpg", nullptr}, "", {OwnHost(), Bearer()}), std::chrono::seconds(2));
    EXPECT_GT(parts, 0);
    std::cout << "[ figures  ] under " << kSlow << " slow connections: /stats answered in " << took
              << " ms, the raw stream at " << parts / 2.0 << " frames/s\n";
    slow.Stop();
    // Each slow one is told it took too long, and let go.
    int timedOut = 0;
    for (const int fd : slow.Fds()) timedOut += StatusOn(fd, std::chrono::seconds(10)) == 408 ? 1 : 0;
    EXPECT_EQ(timedOut, static_cast<int>(kSlow));
}

TEST_F(PreviewAccessTest, ARequestTooSlowToArriveIsAnswered408) {
    // Every byte of it in time for the socket, the whole far too late.
    Dribblers slow(Port(), 1, "GET /stats HTTP/1.1\r\n" + OwnHost() + "\r\n" + Bearer() + "\r\nX-Slow: ");
    ASSERT_EQ(slow.Fds().size(), 1u);
    EXPECT_EQ(StatusOn(slow.Fds()[0], std::chrono::seconds(15)), 408);
}

TEST(PreviewTokenOptionTest, ALinkInPlaceOfTheTokenFileStopsTheDriverBeforeItServes) {
    TempEnv env;
    const std::string target = env.Path("target.txt");
    TempEnv::WriteFile(target, "precious\n");
    const std::string link = env.Path("preview.token");
    // The link stands where the token should go. The target must keep its text, and the driver
    // must end with status 1 and one line that names the link.
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    DriverProcess driver({"--preview", "127.0.0.1:0", "--preview-token", link});
    EXPECT_EQ(driver.Wait(), 1);
    const std::string err = driver.Err();
    EXPECT_NE(err.find(link), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // Neither the page's address nor the device socket may appear, so the token file is dealt with
    // before anything is offered to clients.
    EXPECT_EQ(driver.Out().find("preview http://"), std::string::npos) << driver.Out();
    EXPECT_EQ(ReadAll(target), "precious\n");
    EXPECT_FALSE(std::filesystem::exists(env.Path("run/devices/AICamerFilter.sock")));
}

}  // namespace
