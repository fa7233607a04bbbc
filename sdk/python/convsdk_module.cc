// convsdk._native: the conversation SDK for Python. Each call that may wait
// (connect, the speech actions, disconnect, close) lets the GIL go while it
// waits; events and log lines are handed to Python callables on the SDK's
// delivery threads, with the GIL taken for the call alone.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "conv_code.h"
#include "conv_constants.h"
#include "conv_event.h"
#include "conversation.h"
#include "conversation_utils.h"

namespace py = pybind11;

namespace {

// One event, copied out of the SDK's, which lives only during the callback.
struct Event {
  int type = -1;
  std::string name;
  std::string task_id, dialog_id, round_id;
  std::string response;  // the event's JSON text; empty for answer audio
  int dialog_state = convsdk::kDialogInvalid;
  std::string data;      // answer audio (kBinary)
};

// What the SDK's callbacks reach through their user data. Its Python objects
// are touched only with the GIL held.
struct Handlers {
  py::object on_event;
  py::object on_log;  // None: no log callback
};

// An exception raised by a callback cannot travel back through the SDK:
// Python reports it as unraisable, and the conversation goes on.
void CallSafely(const py::object& fn, const py::object& arg, const char* where) {
  try {
    fn(arg);
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable(where);
  }
}

void OnEvent(convsdk::ConvEvent* event, void* user_data) {
  auto* handlers = static_cast<Handlers*>(user_data);
  Event copy;
  copy.type = static_cast<int>(event->GetMsgType());
  copy.name = event->GetMsgTypeString();
  copy.task_id = event->GetTaskId();
  copy.dialog_id = event->GetDialogId();
  copy.round_id = event->GetRoundId();
  copy.response = event->GetAllResponse();
  copy.dialog_state = event->GetDialogStateChanged();
  if (copy.type == convsdk::ConvEvent::kBinary) {
    const std::vector<unsigned char> bytes = event->GetBinaryData();
    copy.data.assign(bytes.begin(), bytes.end());
  }
  py::gil_scoped_acquire gil;
  CallSafely(handlers->on_event, py::cast(std::move(copy)), "convsdk event callback");
}

void OnLog(convsdk::ConvLogLevel level, const char* line, void* user_data) {
  auto* handlers = static_cast<Handlers*>(user_data);
  py::gil_scoped_acquire gil;
  if (handlers->on_log.is_none()) return;
  try {
    handlers->on_log(static_cast<int>(level), py::str(line));
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("convsdk log callback");
  }
}

py::object g_error_type;  // convsdk.ConvError, given by the package

// Raises ConvError(code, what) unless the call succeeded.
void Check(convsdk::ConvRetCode code, const char* what) {
  if (code == convsdk::kSuccess) return;
  if (g_error_type) {
    PyErr_SetObject(g_error_type.ptr(), py::make_tuple(static_cast<int>(code), what).ptr());
    throw py::error_already_set();
  }
  throw std::runtime_error(std::string(what) + " failed with code " +
                           std::to_string(static_cast<int>(code)));
}

class Conversation {
 public:
  Conversation(py::object on_event, py::object on_log)
      : handlers_(new Handlers{std::move(on_event), std::move(on_log)}) {
    conv_ = convsdk::Conversation::CreateConversation(
        &OnEvent, handlers_->on_log.is_none() ? nullptr : &OnLog, handlers_.get());
    if (conv_ == nullptr) Check(convsdk::kInternalError, "CreateConversation");
  }
  ~Conversation() {
    // Refused only when the last reference went inside one of its own
    // callbacks: the SDK may still call, so its handlers stay alive.
    if (conv_ != nullptr && Destroy() != convsdk::kSuccess) handlers_.release();
  }
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  void Connect(const std::string& init_params) {
    Call("connect", [&](convsdk::Conversation* c) { return c->Connect(init_params.c_str()); });
  }

  void Disconnect() {
    Call("disconnect", [](convsdk::Conversation* c) { return c->Disconnect(); });
  }

  void SendAudio(const py::bytes& audio, uint64_t timestamp_ms) {
    const std::string_view bytes = audio;
    Call("send_audio", [&](convsdk::Conversation* c) {
      return c->SendAudioData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                              convsdk::kEncoderNone, timestamp_ms);
    });
  }

  void SetAction(int action, const py::bytes& data) {
    const std::string_view bytes = data;
    Call("set_action", [&](convsdk::Conversation* c) {
      return c->SetAction(static_cast<convsdk::ConvAction>(action),
                          reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    });
  }

  void SendResponseData(const std::string& json) {
    Call("send_response_data",
         [&](convsdk::Conversation* c) { return c->SendResponseData(json.c_str()); });
  }

  void UpdateMessage(const std::string& json) {
    Call("update_message", [&](convsdk::Conversation* c) { return c->UpdateMessage(json.c_str()); });
  }

  std::string Version() { return Live("version")->GetVersion(); }

  // Ends the conversation for good; no callback comes after it returns.
  void Close() {
    if (conv_ == nullptr) return;
    Check(Destroy(), "close");
    handlers_.reset();
  }

  bool closed() const { return conv_ == nullptr; }

 private:
  // Destroys the SDK's conversation. Callbacks running meanwhile see it
  // closed; one in progress needs the GIL to finish, so the wait lets it go.
  // Refused only from one of its own callbacks: then it stays alive.
  convsdk::ConvRetCode Destroy() {
    convsdk::Conversation* c = conv_;
    conv_ = nullptr;
    convsdk::ConvRetCode code;
    {
      py::gil_scoped_release release;
      code = c->DestroyConversation();
    }
    if (code != convsdk::kSuccess) conv_ = c;
    return code;
  }

  convsdk::Conversation* Live(const char* what) {
    if (conv_ == nullptr) Check(convsdk::kInvalidState, what);
    return conv_;
  }

  // Makes a call of the SDK with the GIL released (the Python objects it
  // reads were copied or pinned by the caller), then raises on failure.
  template <class Fn>
  void Call(const char* what, Fn fn) {
    convsdk::Conversation* c = Live(what);
    convsdk::ConvRetCode code;
    {
      py::gil_scoped_release release;
      code = fn(c);
    }
    Check(code, what);
  }

  std::unique_ptr<Handlers> handlers_;
  convsdk::Conversation* conv_ = nullptr;
};

}  // namespace

PYBIND11_MODULE(_native, m) {
  m.doc() = "The conversation SDK (libconversation.so); use the convsdk package.";

  py::class_<Event>(m, "Event")
      .def_readonly("type", &Event::type)
      .def_readonly("name", &Event::name)
      .def_readonly("task_id", &Event::task_id)
      .def_readonly("dialog_id", &Event::dialog_id)
      .def_readonly("round_id", &Event::round_id)
      .def_readonly("response", &Event::response)
      .def_readonly("dialog_state", &Event::dialog_state)
      .def_property_readonly("data", [](const Event& e) { return py::bytes(e.data); })
      .def("__repr__", [](const Event& e) {
        return "<convsdk.Event " + e.name + (e.data.empty() ? "" : " " +
               std::to_string(e.data.size()) + " bytes") + ">";
      });

  py::class_<Conversation>(m, "Conversation")
      .def(py::init<py::object, py::object>(), py::arg("on_event"), py::arg("on_log"))
      .def("connect", &Conversation::Connect, py::arg("init_params"))
      .def("disconnect", &Conversation::Disconnect)
      .def("send_audio", &Conversation::SendAudio, py::arg("audio"), py::arg("timestamp_ms") = 0)
      .def("set_action", &Conversation::SetAction, py::arg("action"),
           py::arg("data") = py::bytes())
      .def("send_response_data", &Conversation::SendResponseData, py::arg("json"))
      .def("update_message", &Conversation::UpdateMessage, py::arg("json"))
      .def("version", &Conversation::Version)
      .def("close", &Conversation::Close)
      .def_property_readonly("closed", &Conversation::closed);

  m.def("set_error_type", [](py::object type) { g_error_type = std::move(type); });
  m.def("base64_from_file", [](const std::string& path) {
    convsdk::ConversationUtils utils;
    return utils.Base64EncodeFromFilePath(path);
  });
  m.def("random_uuid", [] {
    convsdk::ConversationUtils utils;
    return utils.RandomUUID();
  });
}
