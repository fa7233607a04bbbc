// Enumerations shared by the conversation SDK's calls and events.
#ifndef CONVSDK_CONV_CONSTANTS_H_
#define CONVSDK_CONV_CONSTANTS_H_

namespace convsdk {

// State of the service's side of the dialog, carried by kDialogStateChanged.
enum ConvDialogState {
  kDialogIdle = 0,
  kDialogListening = 1,
  kDialogResponding = 2,
  kDialogThinking = 3,
  kDialogInvalid = 4,
};

// What Conversation::SetAction reports or asks for.
enum ConvAction {
  kPlayerStarted = 2,      // the answer audio began to play
  kPlayerStopped = 3,      // the answer audio stopped playing
  kStartHumanSpeech = 10,  // push-to-talk: the user starts speaking
  kStopHumanSpeech = 11,   // push-to-talk: the user stopped speaking
};

// How SendAudioData treats the bytes it is given.
enum EncoderType {
  kEncoderNone = 0,  // sent unchanged
};

// Severity of the SDK's own log lines; kConvLogLevelNone silences them.
enum ConvLogLevel {
  kConvLogLevelVerbose = 0,
  kConvLogLevelDebug = 1,
  kConvLogLevelInfo = 2,
  kConvLogLevelWarning = 3,
  kConvLogLevelError = 4,
  kConvLogLevelNone = 5,
};

}  // namespace convsdk

#endif  // CONVSDK_CONV_CONSTANTS_H_
