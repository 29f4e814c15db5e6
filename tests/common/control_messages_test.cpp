// The control vocabulary: exact bytes of real messages, round trips of every type in both directions,
// the forgiving reads the host has always applied to viewer messages, and refusal of hostile input.
#include "common/control_messages.hpp"

#include <gtest/gtest.h>

#include "common/base64.hpp"

namespace qv::testing {
namespace {

using namespace qv::common;

// Each row is checked in both directions: the message must encode to exactly this text, and the
// text must decode to an equal message. The expected texts have their keys in alphabetical order
// and no spaces, so "t" stands wherever the alphabet puts it. A new field shifts the bytes of its
// message.
TEST(ControlMessages, HostMessagesHaveTheirExactBytes) {
    // The members not set here keep their defaults, and the expected text pins those too: audio is
    // true, device is null, and ask, cursor, jpeg and safe are false.
    WelcomeMsg welcome;
    welcome.v = 6;
    welcome.codec = "h264";
    welcome.name = "desk";
    welcome.os = "windows";
    welcome.preset = "balanced";
    welcome.fps = 30;
    welcome.resume = "r";
    welcome.perms = PermsMsg{false, true, true, true, true};
    // The values follow the alphabetical order of the JSON keys: h is 720, i is 0, then name, open
    // and primary, and w is 1280, x is -10 and y is 0. The negative x shows that a screen left of
    // the origin keeps its sign.
    welcome.monitors.list = {MonitorEntry{720, 0, "Screen 1", true, true, 1280, -10, 0}};
    // Absent values are written in two ways. A RejectMsg without a code drops the key, while a
    // ListingMsg without a parent writes null, and "wait" appears in a refused listing only when
    // it is true. The largest 64-bit value for "current" must come out digit for digit, which a
    // detour through a double would round. Bytes FB FF become "+/8=", the standard alphabet with
    // padding.
    const struct {
        HostMessage message;
        std::string text;
    } cases[] = {
        {PermsMsg{true, false, false, true, true},
         R"({"blocked":true,"clipboard":false,"control":false,"files":true,"sound":true,"t":"perms"})"},
        {FilesAccessMsg{"shared", 536870912, "/home/a b"},
         R"({"level":"shared","max":536870912,"shared":"/home/a b","t":"files_access"})"},
        {PongMsg{nullptr}, R"({"t":"pong","ts":null})"},
        {PongMsg{Json::parse(R"({"b":[1,2.5],"a":null})")}, R"({"t":"pong","ts":{"a":null,"b":[1,2.5]}})"},
        {QualityMsg{"sharp"}, R"({"p":"sharp","t":"quality"})"},
        {HostBusyMsg{true}, R"({"on":true,"t":"host_busy"})"},
        {ClipMsg{"x\n\"y\""}, R"({"t":"clip","text":"x\n\"y\""})"},
        {NoteMsg{"hello"}, R"({"t":"note","text":"hello"})"},
        {SwitchRequestMsg{}, R"({"t":"switch_req"})"},
        {SwitchNoMsg{}, R"({"t":"switch_no"})"},
        {P2pOffMsg{}, R"({"t":"p2p_off"})"},
        {MonitorNoMsg{2}, R"({"i":2,"t":"monitor_no"})"},
        {ListingRefusedMsg{"file access is turned off on the remote computer"},
         R"({"error":"file access is turned off on the remote computer","t":"ls"})"},
        {ListingRefusedMsg{"wait", true}, R"({"error":"wait","t":"ls","wait":true})"},
        {ListingMsg{{{true, "a", 0}, {false, "b.txt", 12}}, "disk", std::nullopt, "/"},
         R"({"entries":[{"d":true,"n":"a","s":0},{"d":false,"n":"b.txt","s":12}],"level":"disk","parent":null,"path":"/","t":"ls"})"},
        {GetErrMsg{3, "no"}, R"({"id":3,"msg":"no","t":"get_err"})"},
        {FileProgressMsg{10, 4, 20}, R"({"got":10,"id":4,"t":"file_progress","total":20})"},
        {FileDoneMsg{4, "a.txt", "/r/a.txt"}, R"({"id":4,"name":"a.txt","path":"/r/a.txt","t":"file_done"})"},
        {EndedMsg{"bye"}, R"({"msg":"bye","t":"ended"})"},
        {RejectMsg{std::nullopt, "wrong password"}, R"({"msg":"wrong password","t":"reject"})"},
        {RejectMsg{"ended", "bye"}, R"({"code":"ended","msg":"bye","t":"reject"})"},
        {E2eProofMsg{{0xFB, 0xFF}}, R"({"mac":"+/8=","t":"e2e3"})"},
        {E2eOfferMsg{true, 600000, "password", false, {1}, {2, 3}, 1},
         R"({"dev":true,"iter":600000,"mode":"password","norm":false,"pub":"AQ==","salt":"AgM=","t":"e2e1","v":1})"},
        {MonitorsMsg{~std::uint64_t{0}, {}, {UnsharedMonitor{1, 2, "s", 3, 4, -5}}},
         R"({"current":18446744073709551615,"list":[],"t":"monitors","unshared":[{"h":1,"i":2,"name":"s","w":3,"x":4,"y":-5}]})"},
        {welcome,
         R"({"ask":false,"audio":true,"codec":"h264","cursor":false,"device":null,"fps":30,"jpeg":false,)"
         R"("monitors":{"current":0,"list":[{"h":720,"i":0,"name":"Screen 1","open":true,"primary":true,"w":1280,"x":-10,"y":0}],"t":"monitors","unshared":[]},)"
         R"("name":"desk","os":"windows","perms":{"blocked":false,"clipboard":true,"control":true,"files":true,"sound":true,"t":"perms"},)"
         R"("preset":"balanced","resume":"r","safe":false,"t":"welcome","v":6})"},
    };
    // A row that fails to decode ends the whole test, so the rows after it are not tried in that
    // run.
    for (const auto& c : cases) {
        EXPECT_EQ(encode_host_message(c.message), c.text);
        auto back = decode_host_message(c.text);
        // The assert must come before *back is read, because a failed result holds no message. The
        // outer error carries the fault and type, and the inner one carries the readable text.
        ASSERT_TRUE(back) << c.text << ": " << back.error().error.full_text();
        EXPECT_TRUE(*back == c.message) << c.text;
    }
}

// Byte FF can't occur in UTF-8, so it is replaced by U+FFFD, the three bytes EF BF BD, and the
// message is still sent. Such a text doesn't round-trip: the original byte is lost.
TEST(ControlMessages, InvalidUtf8IsWrittenAsReplacement) {
    EXPECT_EQ(encode_host_message(NoteMsg{"a\xff"}), "{\"t\":\"note\",\"text\":\"a\xEF\xBF\xBD\"}");
}

// The loop compares values, not bytes, so it would still pass if encoder and decoder agreed on a
// wrong key name. The two exact texts at the end guard against that for file and ack.
TEST(ControlMessages, ViewerMessagesRoundTrip) {
    FileMsg file;
    // Offset 3 plus 4 bytes of data makes 7, short of the total of 9, yet the chunk is marked
    // last. The codec carries these numbers as they are and doesn't check them against each other.
    file.chunk = FileChunk{7, "a.bin", 3, 9, {1, 2, 3, 250}, true};
    // A value that decoding would clean or shorten can't come back equal, so the texts here must
    // already be acceptable. The fourth AuthMessage text, for instance, has 18 characters, because
    // a too short one is read as empty.
    const ViewerMessage messages[] = {
        E2eReplyMsg{{1, 2}, {3}},
        AuthMessage{"d", "r", "n", "0123456789abcdefXY", true},
        MouseMoveMsg{1.5, 2},
        MouseDownMsg{"right"},
        MouseUpMsg{"left"},
        ScrollMsg{-3, 0.25},
        KeyMsg{"a", false},
        TextMsg{"typed"},
        KeyFrameMsg{},
        AckMsg{~std::uint64_t{0}},
        ByeMsg{},
        PingMsg{Json::array({1, "x"})},
        ClipMsg{"copied"},
        QualityMsg{"fast"},
        AudioMsg{true, "pcm"},
        MonitorMsg{1},
        MonitorsRequestMsg{},
        ShareScreensMsg{},
        SwitchMsg{"123456789", std::string(64, 'a'), "desk", true},
        P2pOfferMsg{"v=0"},
        ListFolderMsg{"/tmp"},
        GetMsg{"/tmp/a", 5},
        GetCancelMsg{5},
        PutDirMsg{6, "/tmp"},
        file,
        FileCancelMsg{7},
        FilesHelloMsg{},
    };
    for (const ViewerMessage& m : messages) {
        const std::string text = encode_viewer_message(m);
        auto back = decode_viewer_message(text);
        ASSERT_TRUE(back) << text << ": " << back.error().error.full_text();
        EXPECT_TRUE(*back == m) << text;
    }
    // Bytes 1, 2, 3 encode to "AQID", and the single byte 250 left over becomes "+g==".
    EXPECT_EQ(encode_viewer_message(file),
              R"({"data":"AQID+g==","last":true,"name":"a.bin","offset":3,"t":"file","total":9,"transfer_id":7})");
    EXPECT_EQ(encode_viewer_message(AckMsg{3}), R"({"s":3,"t":"ack"})");
}

// In these messages a missing field or one of the wrong type takes its default instead of failing
// the message, and unknown keys are ignored. Values aren't converted: the string "3" gives x = 0,
// the number 1 isn't true, and "down":"no" leaves down at its default of true.
TEST(ControlMessages, ViewerFieldsReadForgivingly) {
    const struct {
        const char* text;
        // For an id, -1, 2.5 and 18446744073709551616, which is one more than 64 bits can hold,
        // are all read as 0.
        ViewerMessage expected;
    } cases[] = {
        {R"({"t":"mouse"})", MouseMoveMsg{0, 0}},
        {R"({"t":"mouse","x":"3","y":1e300})", MouseMoveMsg{0, 1e300}},
        {R"({"t":"key","code":7,"down":"no"})", KeyMsg{"", true}},
        {R"({"t":"get","path":"x","id":-1})", GetMsg{"x", 0}},
        {R"({"t":"get","path":"x","id":2.5})", GetMsg{"x", 0}},
        {R"({"t":"get","path":"x","id":18446744073709551616})", GetMsg{"x", 0}},
        {R"({"t":"audio","on":1})", AudioMsg{false, ""}},
        {R"({"t":"switch","id":123456789,"reply":"true"})", SwitchMsg{}},
        {R"({"t":"ping","ts":{"n":[1]}})", PingMsg{Json::parse(R"({"n":[1]})")}},
        {R"({"t":"ping"})", PingMsg{}},
        {R"({"t":"text","s":"a","t2":1,"extra":[1]})", TextMsg{"a"}},
        {R"({"t":"file"})", FileMsg{FileChunk{0, "file", 0, 0, {}, false}}},
        {R"({"t":"file","name":5,"transfer_id":"1","data":"QQ=="})", FileMsg{FileChunk{0, "file", 0, 0, {'A'}, false}}},
        {R"({"t":"ls","t":"bye"})", ByeMsg{}},  // the last of two equal keys counts
    };
    for (const auto& c : cases) {
        auto got = decode_viewer_message(c.text);
        ASSERT_TRUE(got) << c.text << ": " << got.error().error.full_text();
        EXPECT_TRUE(*got == c.expected) << c.text;
    }
}

// Overlong or unclean text is repaired here, not refused.
TEST(ControlMessages, FileNamesAreCutAndAuthTextsCleaned) {
    auto file = decode_viewer_message(R"({"t":"file","name":")" + std::string(200, 'n') + R"(","data":""})");
    ASSERT_TRUE(file);
    // The name of 200 letters is cut to its first 128.
    EXPECT_EQ(std::get<FileMsg>(*file).chunk.name, std::string(128, 'n'));

    // The control character U+0085 and the newline are removed from the name, leaving "abc". The
    // vid is too short and the device is a number, so both become empty.
    auto auth = decode_viewer_message(R"({"t":"auth","name":"a\u0085b\nc","vid":"short","switch":true,"device":7})");
    ASSERT_TRUE(auth);
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(std::get<AuthMessage>(*auth), (AuthMessage{"", "", "abc", "", true}));
}

// Faults follow the order of decoding: the text must parse, then be an object with a string "t",
// then name a known viewer type, and only then are fields read. An ack number is strict where the
// id of a get falls back to 0.
TEST(ControlMessages, RefusalsSayWhy) {
    const struct {
        std::string text;
        MessageFault fault;
        // Stays empty until a string "t" has been read, so only UnknownType and BadField rows name
        // a type.
        std::string type;
    } cases[] = {
        {"not json", MessageFault::NotJson, ""},
        {R"({"t":"ping")", MessageFault::NotJson, ""},
        {"", MessageFault::NotJson, ""},
        {R"([1,2])", MessageFault::NotAMessage, ""},
        {R"("ping")", MessageFault::NotAMessage, ""},
        {R"({"type":"ping"})", MessageFault::NotAMessage, ""},
        {R"({"t":5})", MessageFault::NotAMessage, ""},
        {R"({"t":"Ping"})", MessageFault::UnknownType, "Ping"},
        {R"({"t":"pong","ts":1})", MessageFault::UnknownType, "pong"},  // a host message, not a viewer's
        {R"({"t":"ack"})", MessageFault::BadField, "ack"},
        {R"({"t":"ack","s":-1})", MessageFault::BadField, "ack"},
        {R"({"t":"ack","s":"7"})", MessageFault::BadField, "ack"},
        {R"({"t":"ack","s":1e30})", MessageFault::BadField, "ack"},
        {R"({"t":"monitor","i":"0"})", MessageFault::BadField, "monitor"},
        {R"({"t":"clip","text":null})", MessageFault::BadField, "clip"},
        {R"({"t":"quality","p":2})", MessageFault::BadField, "quality"},
        {R"({"t":"file","data":"QUJD="})", MessageFault::BadField, "file"},
        {R"({"t":"e2e2","mac":"AA=="})", MessageFault::BadField, "e2e2"},
        {R"({"t":"e2e2","pub":"AA==","mac":"-_8="})", MessageFault::BadField, "e2e2"},
        {R"({"t":"file","data":")" + std::string(409'601, 'A') + "\"}", MessageFault::BadField, "file"},
    };
    for (const auto& c : cases) {
        auto got = decode_viewer_message(c.text);
        // Cutting the text to 60 characters keeps the row with over 400,000 characters from
        // flooding the failure output.
        ASSERT_FALSE(got) << c.text.substr(0, 60);
        EXPECT_EQ(got.error().fault, c.fault) << c.text.substr(0, 60);
        EXPECT_EQ(got.error().type, c.type) << c.text.substr(0, 60);
        EXPECT_FALSE(got.error().error.text().empty());
    }
    // 409,601 isn't a multiple of four, so this text is bad base64 as well. Matching the message
    // shows that the size limit is what refuses it, which the BadField row above can't tell.
    auto too_large = decode_viewer_message(R"({"t":"file","data":")" + std::string(409'601, 'A') + "\"}");
    EXPECT_EQ(too_large.error().error.full_text(), "file chunk too large");
    // The limit itself is allowed: 409,600 characters decode to 307,200 bytes.
    EXPECT_TRUE(decode_viewer_message(R"({"t":"file","data":")" + std::string(409'600, 'A') + "\"}"));
}

// Unlike the viewer fields with defaults, a host message is refused when a field is absent or has
// the wrong type, even deep inside a list. A pong needs its "ts" key although null is a valid
// value for it.
TEST(ControlMessages, HostMessagesNeedEveryField) {
    for (const char* text : {
             R"({"t":"perms","blocked":true,"clipboard":true,"control":true,"files":true})",
             R"({"t":"files_access","level":"disk","max":-1,"shared":""})",
             R"({"t":"pong"})",
             R"({"t":"get_err","id":"1","msg":"x"})",
             R"({"t":"ls","entries":[{"d":true,"n":"a"}],"level":"disk","parent":null,"path":"/"})",
             R"({"t":"ls","entries":{},"level":"disk","parent":null,"path":"/"})",
             R"({"t":"ls","error":5})",
             R"({"t":"monitors","current":0,"list":[],"unshared":[{"h":1}]})",
             R"({"t":"monitors","current":0,"list":[]})",
             R"({"t":"welcome"})",
         }) {
        auto got = decode_host_message(text);
        ASSERT_FALSE(got) << text;
        EXPECT_EQ(got.error().fault, MessageFault::BadField) << text;
    }
    // "mouse" is a valid viewer message, but each decoder knows only the types of its own
    // direction.
    EXPECT_EQ(decode_host_message(R"({"t":"mouse"})").error().fault, MessageFault::UnknownType);
}

TEST(Base64, EncodesWhatTheStrictDecoderTakesBack) {
    // Lengths 0 to 3 cover each padding case: none, two signs, one sign, and none again. FB FF BF
    // splits into 62, 63, 62, 63 and so uses both "+" and "/".
    const std::pair<Bytes, const char*> cases[] = {
        {{}, ""}, {{'A'}, "QQ=="}, {{'A', 'B'}, "QUI="}, {{'A', 'B', 'C'}, "QUJD"}, {{0xFB, 0xFF, 0xBF}, "+/+/"}};
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(encode_base64(bytes), text);
        auto back = decode_base64_strict(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, bytes);
    }
}

}  // namespace
}  // namespace qv::testing
