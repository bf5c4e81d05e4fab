// The request trace: one JSON line per request, telling what it brought and got.

#include <fstream>
#include <nlohmann/json.hpp>

#include "DriverdFixture.h"

namespace {

using driverdtest::Bytes;
using driverdtest::Client;
using driverdtest::DriverdTest;
using driverdtest::DriverProcess;

// FNV-1a over 64 bits: each byte is XORed in before the multiply, which wraps modulo 2^64. Empty
// data gives back the starting value. Order and constants must agree with the driver's dataHash,
// compared below.
std::uint64_t Fnv1a64(const Bytes& data) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const std::uint8_t byte : data) hash = (hash ^ byte) * 0x100000001b3ull;
    return hash;
}

// Four plain numbers in braces make a JSON array, not an object. Their order must match the
// trace's header and reply arrays.
nlohmann::json PropsJson(const FrameProps& p) { return {p.type, p.dataUsed, p.width, p.height}; }

TEST_F(DriverdTest, TraceTellsWhatEachRequestBroughtAndGot) {
    const std::string tracePath = env_.Path("trace.jsonl");
    // The third frame request after the open gets no frame, results[2]; the refused one before the
    // open doesn't count towards it.
    auto driver = Start({"--fps", "0", "--no-frame-every", "3", "--trace", tracePath});
    std::vector<Client::Result> results;
    {
        Client client;
        EXPECT_FALSE(client.Frame().ok);  // no stream yet
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_EQ(client.Open(event), 1);
        for (int i = 0; i < 4; ++i) results.push_back(client.Frame());
        EXPECT_TRUE(client.Close());
        CloseHandle(event);
    }
    // The trace is read only once the driver has ended, so all its lines are written.
    ExpectCleanExit(*driver);
    ASSERT_EQ(results[2].props.dataUsed, 0u);

    std::vector<nlohmann::json> lines;
    for (const auto& text : TempEnv::ReadLines(tracePath)) lines.push_back(nlohmann::json::parse(text));
    // One refused frame, the open, four frames and the close: 1 + 1 + 4 + 1.
    ASSERT_EQ(lines.size(), 7u);
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i]["n"], i + 1);
    // A default-constructed value is JSON null, which is what the refused request must show as its
    // reply.
    const nlohmann::json nothing;
    // op, result, inputLength, header, headerMatchesSent, allZero, reply
    const std::vector<std::tuple<std::string, std::string, nlohmann::json, nlohmann::json, nlohmann::json,
                                 nlohmann::json, nlohmann::json>>
        expected = {
            {"frame", "notready", 614450, {0, 0, 0, 0}, false, true, nothing},
            {"open", "go", nothing, nothing, nothing, nothing, nothing},
            {"frame", "frame", 614450, {0, 0, 0, 0}, false, true, PropsJson(results[0].props)},
            {"frame", "frame", FRAME_PROPS_SIZE + results[0].data.size(), PropsJson(results[0].props), true, false,
             PropsJson(results[1].props)},
            {"frame", "noframe", FRAME_PROPS_SIZE + results[1].data.size(), PropsJson(results[1].props), true, false,
             PropsJson(results[2].props)},
            {"frame", "frame", FRAME_PROPS_SIZE, PropsJson(results[2].props), true, false, PropsJson(results[3].props)},
            {"close", "closed", nothing, nothing, nothing, nothing, nothing},
        };
    // Each frame request hands back the previous reply, so row i's header is row i-1's reply. The
    // first after the open has none and brings a zeroed buffer; the one after the empty reply
    // brings the header alone.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& line = lines[i];
        SCOPED_TRACE(line.dump());
        const auto& [op, result, inputLength, header, matches, allZero, reply] = expected[i];
        EXPECT_EQ(line["op"], op);
        EXPECT_EQ(line["result"], result);
        // Open and close are checked by op and result only; the nulls in their rows just fill the
        // tuple.
        if (op != "frame") continue;
        EXPECT_EQ(line["inputLength"], inputLength);
        EXPECT_EQ(line["header"], header);
        EXPECT_EQ(line["headerMatchesSent"], matches);
        EXPECT_EQ(line["allZero"], allZero);
        EXPECT_EQ(line["reply"], reply);
    }
    // The frame handed back is the first one served, unchanged: its hash, and a whole picture.
    char hash[17];
    // Zero-padded to 16 lowercase digits, plus the terminator: 17 chars.
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(Fnv1a64(results[0].data)));
    EXPECT_EQ(lines[3]["dataHash"], hash);
    EXPECT_EQ(lines[3]["picture"], nlohmann::json({1280, 720}));
    // This request follows the empty reply, so it carries no data to hash.
    EXPECT_FALSE(lines[5].contains("dataHash"));
    // The refusal before the open did not cost the client its connection.
    EXPECT_EQ(lines[0]["conn"], lines[6]["conn"]);
}

}  // namespace
