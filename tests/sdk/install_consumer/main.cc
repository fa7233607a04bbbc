// Prints the installed SDK's version: proof that headers and library are found.
#include <conversation.h>

#include <cstdio>

namespace {
void OnEvent(convsdk::ConvEvent*, void*) {}
}  // namespace

int main() {
  convsdk::Conversation* conversation =
      convsdk::Conversation::CreateConversation(&OnEvent, nullptr, nullptr);
  if (conversation == nullptr) return 1;
  std::printf("%s\n", conversation->GetVersion());
  return conversation->DestroyConversation() == convsdk::kSuccess ? 0 : 1;
}
