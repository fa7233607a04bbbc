// The protocol codec: every message both ways, and what counts as broken.
#include "protocol_codec.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

namespace convsdk {
namespace {

// Checks the protocol codec on text alone, with no connection. What the client sends is encoded
// and read back through Parse, which insists on strict JSON and fails the running test otherwise;
// what the service sends is written out as literal text, decoded into a ServiceMessage and
// compared member by member. Refusals are told apart by their code: kInvalidParameter for a
// document the application passed in, kProtocolError for text from the service. The tests share no
// state, so they can run in any order.
Json::Value Parse(const std::string& text) {
  Json::Value root;
  std::string error;
  // ASSERT_TRUE needs a function that returns void, so a parse failure is recorded here and the
  // caller goes on with whatever root holds.
  EXPECT_TRUE(ParseStrictJson(text.data(), text.data() + text.size(), &root, &error))
      << text << ": " << error;
  return root;
}

// ---- client to service ----------------------------------------------------

TEST(ClientMessagesTest, StartCarriesTheParametersAndTheVersion) {
  Json::Value params(Json::objectValue);
  params["mode"] = "push_to_talk";
  // JsonCpp creates the missing objects on the way down, so this one line builds
  // params.client_info.location.city_name.
  params["client_info"]["location"]["city_name"] = "杭州市";
  const std::string text = EncodeStart(params);
  const Json::Value root = Parse(text);
  EXPECT_EQ(root["type"], "start");
  EXPECT_EQ(root["protocol"], kProtocolVersion);
  // Comparing the whole value shows both that nothing nested was lost and that the encoder added
  // nothing of its own to the parameters.
  EXPECT_EQ(root["params"], params);
  // Raw UTF-8, not \u escapes: the service sees the text the application wrote.
  EXPECT_NE(text.find("杭州市"), std::string::npos);
}

TEST(ClientMessagesTest, ActionsHaveTheirProtocolNames) {
  const struct {
    ConvAction action;
    const char* name;
    bool speech;
  } kCases[] = {
      {kPlayerStarted, "player_started", false},
      {kPlayerStopped, "player_stopped", false},
      {kStartHumanSpeech, "start_speech", true},
      {kStopHumanSpeech, "stop_speech", true},
  };
  for (const auto& c : kCases) {
    // Has to stop the test on null, because the same name is handed to EncodeAction a few lines
    // further down.
    ASSERT_NE(ActionName(c.action), nullptr);
    EXPECT_STREQ(ActionName(c.action), c.name);
    EXPECT_EQ(IsSpeechAction(c.action), c.speech) << c.name;
    const Json::Value root = Parse(EncodeAction("42", ActionName(c.action), ""));
    EXPECT_EQ(root["type"], "action");
    EXPECT_EQ(root["request_id"], "42");
    EXPECT_EQ(root["action"], c.name);
    EXPECT_FALSE(root.isMember("data"));
  }
  // A value that stands for no action gives nullptr, which is how a caller can tell it from a real
  // one.
  EXPECT_EQ(ActionName(static_cast<ConvAction>(0)), nullptr);
  EXPECT_EQ(Parse(EncodeAction("1", "start_speech", "AAE="))["data"], "AAE=");
}

TEST(ClientMessagesTest, DocumentsTravelByteForByte) {
  // Spacing, key order, escapes and the final line feed all survive.
  const std::string documents[] = {
      "{\"type\":\"prompt\",\"parameters\":{\"biz_params\":{\"videos\":[]}}}",
      "{ \"z\" : 1, \"a\" : \"\\u00e9\" }\n",
      "{\"type\":\"update_info\",\"parameters\":{\"images\":[{\"value\":\"" +
          std::string(65536, 'A') + "\"}]}}",
  };
  // The last document holds a value of 65536 characters, so a limit of 64 KiB on the whole message
  // would show up here.
  for (const std::string& document : documents) {
    std::string text;
    ASSERT_TRUE(EncodeDocumentMessage("update_info", document.c_str(), &text).ok());
    // The document is spliced in as text, not parsed and written again. `{"a":1}` becomes
    // `{"type":"update_info","payload":{"a":1}}`, and the second document keeps its line feed just
    // before the closing brace.
    EXPECT_EQ(text, "{\"type\":\"update_info\",\"payload\":" + document + "}");
    // The exact text could match and still be unreadable, so the spliced message must also pass
    // the strict parser.
    EXPECT_EQ(Parse(text)["payload"], Parse(document));
  }
}

TEST(ClientMessagesTest, DocumentsThatAreNotOneJsonObjectAreRefused) {
  // Three groups: text that is no JSON, valid JSON that is not an object, and an object with
  // something a lenient reader might let pass, such as a comment, single quotes, a trailing comma
  // or a second value.
  const char* kBad[] = {
      "",          "not json",          "[1,2]",         "\"text\"", "42",
      "{\"a\":1}{", "{\"a\":1} trailing", "// c\n{\"a\":1}", "{'a':1}",  "{\"a\":1,}",
  };
  for (const char* document : kBad) {
    std::string text = "unchanged";
    // Since the document goes into the message as raw text, this check is what keeps the message
    // whole: `{"a":1} trailing` let through would give a message that no strict parser accepts.
    const Status status = EncodeDocumentMessage("response_data", document, &text);
    EXPECT_EQ(status.code(), kInvalidParameter) << document;
  }
  std::string text;
  // A null document gets the same code as a malformed one.
  EXPECT_EQ(EncodeDocumentMessage("response_data", nullptr, &text).code(), kInvalidParameter);
}

TEST(ClientMessagesTest, Stop) { EXPECT_EQ(Parse(EncodeStop())["type"], "stop"); }

// ---- service to client ----------------------------------------------------

struct DecodeCase {
  // The complete message, built with WithIds; it is also what a failing case prints.
  std::string text;
  ServiceMessageType type;
  // kConversationInvalid where the message leads to no event by itself: action_result, ack,
  // resumed and unknown types.
  ConvEvent::ConvEventType event;
};

// GoogleTest finds this overload through the namespace of DecodeCase. Without it a failing case
// would be printed as raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.text; }

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, EveryServiceMessageHasItsTypeAndEvent) {
  ServiceMessage message;
  // The checks below read the decoded members, so they make sense only after a decode that
  // succeeded.
  ASSERT_TRUE(DecodeServiceMessage(GetParam().text, &message).ok());
  EXPECT_EQ(message.type, GetParam().type);
  EXPECT_EQ(EventTypeOf(message.type), GetParam().event);
  // Fixed values from WithIds: a new case that is not built with it fails here.
  EXPECT_EQ(message.ids.task_id, "T");
  EXPECT_EQ(message.ids.dialog_id, "D");
  EXPECT_EQ(message.ids.round_id, "R");
}

// `body` is one or more members without braces. `"type":"stopped"` becomes
// `{"task_id":"T","dialog_id":"D","round_id":"R","type":"stopped"}`; with no body the comma would
// be left dangling. The type comes after the ids, so decoding cannot depend on its being first.
std::string WithIds(const std::string& body) {
  return "{\"task_id\":\"T\",\"dialog_id\":\"D\",\"round_id\":\"R\"," + body + "}";
}

// A type nobody knows still decodes with success, as kUnknown, while a known type with bad members
// is an error (see kBroken). The cases have no name generator, so they are numbered by position
// and a case put in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    AllTypes, DecodeTest,
    ::testing::Values(
        DecodeCase{WithIds("\"type\":\"started\",\"protocol\":1"), ServiceMessageType::kStarted,
                   ConvEvent::kConversationStarted},
        DecodeCase{WithIds("\"type\":\"dialog_state\",\"state\":2,\"state_name\":\"responding\""),
                   ServiceMessageType::kDialogState, ConvEvent::kDialogStateChanged},
        DecodeCase{WithIds("\"type\":\"speech_started\""), ServiceMessageType::kSpeechStarted,
                   ConvEvent::kSentenceBegin},
        DecodeCase{WithIds("\"type\":\"speech_ended\""), ServiceMessageType::kSpeechEnded,
                   ConvEvent::kSentenceEnd},
        DecodeCase{WithIds("\"type\":\"output_started\",\"audio_format\":\"opus\""),
                   ServiceMessageType::kOutputStarted, ConvEvent::kDataOutputStarted},
        DecodeCase{WithIds("\"type\":\"output_completed\",\"bytes\":10"),
                   ServiceMessageType::kOutputCompleted, ConvEvent::kDataOutputCompleted},
        DecodeCase{WithIds("\"type\":\"transcript\",\"text\":\"hi\",\"final\":false"),
                   ServiceMessageType::kTranscript, ConvEvent::kHumanSpeakingDetail},
        DecodeCase{WithIds("\"type\":\"responding_text\",\"text\":\"hello\""),
                   ServiceMessageType::kRespondingText, ConvEvent::kRespondingDetail},
        DecodeCase{WithIds("\"type\":\"action_result\",\"request_id\":\"3\",\"result\":\"accept\""),
                   ServiceMessageType::kActionResult, ConvEvent::kConversationInvalid},
        DecodeCase{WithIds("\"type\":\"failed\",\"code\":1006,\"message\":\"late\""),
                   ServiceMessageType::kFailed, ConvEvent::kConversationFailed},
        DecodeCase{WithIds("\"type\":\"stopped\""), ServiceMessageType::kStopped,
                   ConvEvent::kConversationCompleted},
        // Members a version does not know, such as the service's send time, are ignored.
        DecodeCase{WithIds("\"type\":\"dialog_state\",\"state\":1,\"sent_us\":123456789012"),
                   ServiceMessageType::kDialogState, ConvEvent::kDialogStateChanged},
        DecodeCase{WithIds("\"type\":\"started\",\"protocol\":2,\"resume_token\":\"t\","
                           "\"resume_window_ms\":30000"),
                   ServiceMessageType::kStarted, ConvEvent::kConversationStarted},
        DecodeCase{WithIds("\"type\":\"ack\",\"text\":3,\"audio\":64000"),
                   ServiceMessageType::kAck, ConvEvent::kConversationInvalid},
        DecodeCase{WithIds("\"type\":\"resumed\",\"protocol\":2,\"text\":0,\"audio\":0"),
                   ServiceMessageType::kResumed, ConvEvent::kConversationInvalid},
        DecodeCase{WithIds("\"type\":\"something_new\",\"x\":[1]"), ServiceMessageType::kUnknown,
                   ConvEvent::kConversationInvalid}));

TEST(DecodeFieldsTest, CarriesWhatEachTypeSays) {
  // Decoded into again and again below. After each decode only members that the latest text
  // carries are looked at.
  ServiceMessage message;
  ASSERT_TRUE(DecodeServiceMessage(
                  "{\"type\":\"action_result\",\"request_id\":\"7\",\"action\":\"stop_speech\","
                  "\"result\":\"refuse\",\"message\":\"not listening\"}",
                  &message)
                  .ok());
  EXPECT_EQ(message.request_id, "7");
  EXPECT_EQ(message.action, "stop_speech");
  // "accept" gives true and "refuse" false; a third word is a protocol error, as "maybe" shows
  // among the broken messages.
  EXPECT_FALSE(message.accepted);
  EXPECT_EQ(message.message, "not listening");
  EXPECT_EQ(message.ids.task_id, "") << "absent ids are empty";

  // 3 is the highest state taken: 4 and -1 are refused below, and so is 1.5.
  ASSERT_TRUE(DecodeServiceMessage("{\"type\":\"dialog_state\",\"state\":3}", &message).ok());
  EXPECT_EQ(message.state, kDialogThinking);
  ASSERT_TRUE(
      DecodeServiceMessage("{\"type\":\"transcript\",\"text\":\"a\",\"final\":true}", &message)
          .ok());
  EXPECT_EQ(message.text, "a");
  EXPECT_TRUE(message.final);
  ASSERT_TRUE(DecodeServiceMessage("{\"type\":\"failed\",\"code\":1002}", &message).ok());
  EXPECT_EQ(message.code, 1002);
  ASSERT_TRUE(DecodeServiceMessage("{\"type\":\"started\",\"protocol\":1}", &message).ok());
  EXPECT_EQ(message.protocol, 1);
}

TEST(DecodeMalformedTest, BrokenMessagesAreProtocolErrors) {
  // Members are not converted from one JSON type to another: a protocol of "1", a request id of 1
  // and a code of "1001" all count as broken. Ids may be absent, but when present they must be
  // strings. A version 2 `started` needs a token and a window above 0, and an ack needs both
  // positions as whole numbers from 0 up.
  const char* kBroken[] = {
      "",
      "nonsense",
      "[]",
      "\"started\"",
      "{}",
      "{\"type\":5}",
      "{\"type\":\"started\"}",                                  // no protocol
      "{\"type\":\"started\",\"protocol\":\"1\"}",
      "{\"type\":\"dialog_state\"}",
      "{\"type\":\"dialog_state\",\"state\":4}",
      "{\"type\":\"dialog_state\",\"state\":-1}",
      "{\"type\":\"dialog_state\",\"state\":1.5}",
      "{\"type\":\"transcript\"}",
      "{\"type\":\"transcript\",\"text\":\"a\",\"final\":\"yes\"}",
      "{\"type\":\"action_result\",\"result\":\"accept\"}",       // no request id
      "{\"type\":\"action_result\",\"request_id\":\"1\",\"result\":\"maybe\"}",
      "{\"type\":\"action_result\",\"request_id\":1,\"result\":\"accept\"}",
      "{\"type\":\"failed\"}",
      "{\"type\":\"failed\",\"code\":\"1001\"}",
      "{\"type\":\"speech_started\",\"task_id\":7}",
      "{\"type\":\"speech_started\",\"round_id\":null,\"dialog_id\":[]}",
      "{\"type\":\"stopped\"} extra",
      "{\"type\":\"stopped\",\"type\":\"started\"}",               // duplicate key
      // Version 2: a started without what a resume needs, positions that are no counts.
      "{\"type\":\"started\",\"protocol\":2}",
      "{\"type\":\"started\",\"protocol\":2,\"resume_token\":\"\",\"resume_window_ms\":5}",
      "{\"type\":\"started\",\"protocol\":2,\"resume_token\":\"t\",\"resume_window_ms\":0}",
      "{\"type\":\"started\",\"protocol\":2,\"resume_token\":7,\"resume_window_ms\":5}",
      "{\"type\":\"ack\",\"text\":1}",
      "{\"type\":\"ack\",\"text\":-1,\"audio\":0}",
      "{\"type\":\"ack\",\"text\":1,\"audio\":1.5}",
      "{\"type\":\"resumed\",\"text\":\"1\",\"audio\":0}",
  };
  for (const char* text : kBroken) {
    // New for each text, so nothing from an earlier decode can influence the next.
    ServiceMessage message;
    EXPECT_EQ(DecodeServiceMessage(text, &message).code(), kProtocolError) << text;
  }
}

TEST(ResumeMessagesTest, PositionsAndTheTokenSurviveTheirWay) {
  // Audio positions outgrow 32 bits in a long conversation.
  const StreamPosition far{41, 187200ull * 100000};
  ServiceMessage message;
  // The client's ack has the same shape as the service's, so the decoder for service messages can
  // read it back.
  ASSERT_TRUE(DecodeServiceMessage(EncodeAck(far), &message).ok());
  EXPECT_EQ(message.type, ServiceMessageType::kAck);
  EXPECT_EQ(message.position.text, far.text);
  // The value is 18,720,000,000. Cut to 32 bits anywhere on the way it would arrive as
  // 1,540,130,816.
  EXPECT_EQ(message.position.audio, far.audio);
  const Json::Value resume = Parse(EncodeResume("tok", far));
  EXPECT_EQ(resume["type"], "resume");
  EXPECT_EQ(resume["protocol"], 2);
  EXPECT_EQ(resume["token"], "tok");
  EXPECT_EQ(resume["audio"].asUInt64(), far.audio);
  // The second argument sets the version in the message; without it the start carries
  // kProtocolVersion.
  EXPECT_EQ(Parse(EncodeStart(Json::Value(Json::objectValue), 2))["protocol"], 2);
  ASSERT_TRUE(DecodeServiceMessage("{\"type\":\"started\",\"protocol\":2,\"resume_token\":\"t\","
                                   "\"resume_window_ms\":30000}",
                                   &message)
                  .ok());
  EXPECT_EQ(message.resume_token, "t");
  EXPECT_EQ(message.resume_window_ms, 30000);
}

TEST(FailureCodesTest, ConnectResultOfEachServiceCode) {
  // 1001, 1002 and 1007 to 1009 have results of their own. Every other code here, 0 and the
  // unknown 4242 included, ends as kProtocolError, so a code the client has not heard of still
  // gives Connect a defined result.
  const struct {
    int code;
    ConvRetCode result;
  } kCases[] = {
      {1001, kConnectKeyRefused},  {1002, kConnectParamsRefused}, {1003, kProtocolError},
      {1004, kProtocolError},      {1005, kProtocolError},        {1006, kProtocolError},
      {1007, kConnectUnreachable}, {1008, kConnectUnreachable},   {1009, kConnectUnreachable},
      {0, kProtocolError},         {4242, kProtocolError},
  };
  for (const auto& c : kCases) EXPECT_EQ(ConnectResultOfFailure(c.code), c.result) << c.code;
}

TEST(SdkDocumentsTest, FailedAndDisconnectedCarryCodeIdsAndOrigin) {
  const EventIds ids{"T", "D", "R"};
  // Encoded from the constant but compared with the number 2002 below, because applications see
  // the number: renumbering the constant fails here.
  const Json::Value failed = Parse(MakeSdkFailedDocument(kSdkKeepAliveTimeout, "gone", ids));
  EXPECT_EQ(failed["type"], "failed");
  EXPECT_EQ(failed["code"], 2002);
  EXPECT_EQ(failed["message"], "gone");
  EXPECT_EQ(failed["origin"], "sdk");
  EXPECT_EQ(failed["round_id"], "R");
  // The SDK's own failed document decodes like the service's.
  ServiceMessage message;
  ASSERT_TRUE(DecodeServiceMessage(MakeSdkFailedDocument(2001, "x", ids), &message).ok());
  EXPECT_EQ(message.type, ServiceMessageType::kFailed);
  const Json::Value disconnected = Parse(MakeDisconnectedDocument("reset", ids));
  EXPECT_EQ(disconnected["type"], "disconnected");
  EXPECT_EQ(disconnected["task_id"], "T");
  // Without the last argument the member is left out, not set to false, so a reader must treat
  // absence as "not resuming".
  EXPECT_FALSE(disconnected.isMember("resuming"));
  EXPECT_EQ(Parse(MakeDisconnectedDocument("reset", ids, true))["resuming"], true);
  const Json::Value connected = Parse(MakeConnectedDocument(ids));
  EXPECT_EQ(connected["type"], "connected");
  EXPECT_EQ(connected["origin"], "sdk");
  EXPECT_EQ(connected["dialog_id"], "D");
}

}  // namespace
}  // namespace convsdk
