// The WebView2 declarations against the table transcribed from the IDL:
// every declared method, used or placeholder, must sit in the vtable slot
// that its IDL name has in the table, every slot up to the last declared
// one must be declared, and every interface identifier must match. A slot
// is read from a pointer to the virtual member function, which under the
// Itanium C++ ABI that GCC uses on Linux and on MinGW holds 1 plus the
// method's byte offset in the vtable.
#include "desktop/webview2_com.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/webview2_idl_order.h"

namespace tavro::desktop::wv2 {
namespace {

// One interface method as the test sees it: the name written in the list and the vtable slot read
// from its member pointer, counted from 0, so IUnknown's methods are 0 to 2.
struct Declared {
  std::string name;  // as declared, "unused_" included
  size_t slot;
};

// Reads the slot from the member pointer's two words: the first holds 1 plus the byte offset, the
// second the this-adjustment. On a 64-bit build a method in slot 10 has offset 80, so the first
// word is 81 and (81 - 1) / 8 gives 10.
template <class M>
size_t SlotOf(M member) {
  // A build whose member pointers are not two words fails to compile here instead of reading the
  // wrong bits.
  static_assert(sizeof(M) == 2 * sizeof(std::uintptr_t), "expects the Itanium C++ ABI's member pointers");
  std::uintptr_t words[2];
  // memcpy copies the bits out, since a member pointer cannot be cast to an integer.
  std::memcpy(words, &member, sizeof(words));
  // An odd first word marks a virtual method. EXPECT rather than ASSERT still yields a slot, so
  // the caller's comparison reports too.
  EXPECT_EQ(words[0] % sizeof(void*), 1u) << "not a virtual method";
  // Every interface here inherits singly from IUnknown, so the adjustment must be 0.
  EXPECT_EQ(words[1], 0u) << "this-adjustment in a member pointer";
  return (words[0] - 1) / sizeof(void*);
}

// #method keeps the name exactly as written, unused_ prefix included, and &iface::method names the
// member as seen through that interface.
#define DECLARED(iface, method) Declared{#method, SlotOf(&iface::method)}

// Looks an interface up in kIdlInterfaces by name. A missing one records a failure and returns an
// empty span, so CheckSlots then fails its first bound check and stops instead of indexing past
// the end.
std::span<const std::string_view> Table(std::string_view name) {
  for (const IdlInterface& i : kIdlInterfaces) {
    if (i.name == name) return i.methods;
  }
  ADD_FAILURE() << "no table for " << name;
  return {};
}

// CheckSlots checks each declared method's slot against the table and
// that the declared slots run from 3 without a gap.
void CheckSlots(std::string_view iface, const std::vector<Declared>& declared) {
  // One test body checks many interfaces, so each failure is labelled with the interface name.
  SCOPED_TRACE(std::string(iface));
  std::span<const std::string_view> table = Table(iface);
  // seen[i] marks slot i + 3 as declared. It grows only as far as the highest slot listed.
  std::vector<bool> seen;
  for (const Declared& d : declared) {
    // Strips the seven-character prefix so a placeholder is compared under its IDL name:
    // unused_get_Source becomes get_Source.
    std::string idl_name = d.name.starts_with("unused_") ? d.name.substr(7) : d.name;
    // An ASSERT in this helper returns from CheckSlots only, so the checks of later interfaces
    // still run.
    ASSERT_GE(d.slot, 3u) << d.name << " overlaps IUnknown";
    // The table lists only the interface's own methods: NavigateToString in slot 6 must be
    // table[3].
    size_t index = d.slot - 3;
    // A method past the table's end means the interface declares more slots than the IDL has.
    ASSERT_LT(index, table.size()) << d.name << " is past the interface's last method";
    EXPECT_EQ(table[index], idl_name) << d.name << " sits in slot " << d.slot;
    // Entries added by resize start false.
    if (seen.size() <= index) seen.resize(index + 1);
    // Catches the same method listed twice, since two distinct methods cannot share a slot.
    EXPECT_FALSE(seen[index]) << "two methods in slot " << d.slot;
    seen[index] = true;
  }
  // Every slot from 3 up to the highest listed one must appear, so a method in the middle of the
  // interface that is left off the list is reported. The list's own order does not matter, because
  // each slot comes from the member pointer.
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "slot " << i + 3 << " is not declared";
}

// Both the SDK's IUnknown and the local one must put QueryInterface, AddRef and Release in slots
// 0, 1 and 2. CheckSlots subtracts this base of 3 from every slot.
TEST(WebView2Declarations, IUnknownTakesTheFirstThreeSlots) {
  // Windows' IUnknown also has a template QueryInterface: pick the method.
  using QueryInterfaceFn = HRESULT (TAVRO_COMCALL IUnknown::*)(const GUID&, void**);
  // The cast selects the non-template overload, which has a single address.
  EXPECT_EQ(SlotOf(static_cast<QueryInterfaceFn>(&IUnknown::QueryInterface)), 0u);
  EXPECT_EQ(SlotOf(&IUnknown::AddRef), 1u);
  EXPECT_EQ(SlotOf(&IUnknown::Release), 2u);
}

// Each list names every method of its interface down to the last declared one, placeholders
// included.
TEST(WebView2Declarations, EveryMethodSitsInItsIdlSlot) {
  using W = ICoreWebView2;
  CheckSlots("ICoreWebView2",
             {DECLARED(W, get_Settings),
              DECLARED(W, unused_get_Source),
              DECLARED(W, unused_Navigate),
              DECLARED(W, NavigateToString),
              DECLARED(W, add_NavigationStarting),
              DECLARED(W, unused_remove_NavigationStarting),
              DECLARED(W, unused_add_ContentLoading),
              DECLARED(W, unused_remove_ContentLoading),
              DECLARED(W, unused_add_SourceChanged),
              DECLARED(W, unused_remove_SourceChanged),
              DECLARED(W, unused_add_HistoryChanged),
              DECLARED(W, unused_remove_HistoryChanged),
              DECLARED(W, unused_add_NavigationCompleted),
              DECLARED(W, unused_remove_NavigationCompleted),
              DECLARED(W, add_FrameNavigationStarting),
              DECLARED(W, unused_remove_FrameNavigationStarting),
              DECLARED(W, unused_add_FrameNavigationCompleted),
              DECLARED(W, unused_remove_FrameNavigationCompleted),
              DECLARED(W, unused_add_ScriptDialogOpening),
              DECLARED(W, unused_remove_ScriptDialogOpening),
              DECLARED(W, unused_add_PermissionRequested),
              DECLARED(W, unused_remove_PermissionRequested),
              DECLARED(W, unused_add_ProcessFailed),
              DECLARED(W, unused_remove_ProcessFailed),
              DECLARED(W, AddScriptToExecuteOnDocumentCreated),
              DECLARED(W, unused_RemoveScriptToExecuteOnDocumentCreated),
              DECLARED(W, unused_ExecuteScript),
              DECLARED(W, unused_CapturePreview),
              DECLARED(W, unused_Reload),
              DECLARED(W, PostWebMessageAsJson),
              DECLARED(W, unused_PostWebMessageAsString),
              DECLARED(W, add_WebMessageReceived),
              DECLARED(W, unused_remove_WebMessageReceived),
              DECLARED(W, unused_CallDevToolsProtocolMethod),
              DECLARED(W, unused_get_BrowserProcessId),
              DECLARED(W, unused_get_CanGoBack),
              DECLARED(W, unused_get_CanGoForward),
              DECLARED(W, unused_GoBack),
              DECLARED(W, unused_GoForward),
              DECLARED(W, unused_GetDevToolsProtocolEventReceiver),
              DECLARED(W, unused_Stop),
              DECLARED(W, add_NewWindowRequested)});

  using C = ICoreWebView2Controller;
  CheckSlots("ICoreWebView2Controller",
             {DECLARED(C, unused_get_IsVisible),
              DECLARED(C, put_IsVisible),
              DECLARED(C, unused_get_Bounds),
              DECLARED(C, put_Bounds),
              DECLARED(C, unused_get_ZoomFactor),
              DECLARED(C, unused_put_ZoomFactor),
              DECLARED(C, unused_add_ZoomFactorChanged),
              DECLARED(C, unused_remove_ZoomFactorChanged),
              DECLARED(C, unused_SetBoundsAndZoomFactor),
              DECLARED(C, MoveFocus),
              DECLARED(C, unused_add_MoveFocusRequested),
              DECLARED(C, unused_remove_MoveFocusRequested),
              DECLARED(C, unused_add_GotFocus),
              DECLARED(C, unused_remove_GotFocus),
              DECLARED(C, unused_add_LostFocus),
              DECLARED(C, unused_remove_LostFocus),
              DECLARED(C, unused_add_AcceleratorKeyPressed),
              DECLARED(C, unused_remove_AcceleratorKeyPressed),
              DECLARED(C, unused_get_ParentWindow),
              DECLARED(C, unused_put_ParentWindow),
              DECLARED(C, unused_NotifyParentWindowPositionChanged),
              DECLARED(C, Close),
              DECLARED(C, get_CoreWebView2)});

  using S = ICoreWebView2Settings;
  CheckSlots("ICoreWebView2Settings",
             {DECLARED(S, unused_get_IsScriptEnabled),
              DECLARED(S, unused_put_IsScriptEnabled),
              DECLARED(S, unused_get_IsWebMessageEnabled),
              DECLARED(S, unused_put_IsWebMessageEnabled),
              DECLARED(S, unused_get_AreDefaultScriptDialogsEnabled),
              DECLARED(S, unused_put_AreDefaultScriptDialogsEnabled),
              DECLARED(S, unused_get_IsStatusBarEnabled),
              DECLARED(S, put_IsStatusBarEnabled),
              DECLARED(S, unused_get_AreDevToolsEnabled),
              DECLARED(S, put_AreDevToolsEnabled),
              DECLARED(S, unused_get_AreDefaultContextMenusEnabled),
              DECLARED(S, put_AreDefaultContextMenusEnabled),
              DECLARED(S, unused_get_AreHostObjectsAllowed),
              DECLARED(S, unused_put_AreHostObjectsAllowed),
              DECLARED(S, unused_get_IsZoomControlEnabled),
              DECLARED(S, put_IsZoomControlEnabled)});

  // For interfaces with one declared method, this only confirms it sits in slot 3, the first after
  // IUnknown.
  CheckSlots("ICoreWebView2Environment", {DECLARED(ICoreWebView2Environment, CreateCoreWebView2Controller)});
  using A = ICoreWebView2WebMessageReceivedEventArgs;
  CheckSlots("ICoreWebView2WebMessageReceivedEventArgs",
             {DECLARED(A, get_Source), DECLARED(A, get_WebMessageAsJson)});
  using N = ICoreWebView2NavigationStartingEventArgs;
  CheckSlots("ICoreWebView2NavigationStartingEventArgs",
             {DECLARED(N, get_Uri), DECLARED(N, unused_get_IsUserInitiated), DECLARED(N, unused_get_IsRedirected),
              DECLARED(N, unused_get_RequestHeaders), DECLARED(N, unused_get_Cancel), DECLARED(N, put_Cancel)});
  CheckSlots("ICoreWebView2NavigationStartingEventHandler",
             {DECLARED(ICoreWebView2NavigationStartingEventHandler, Invoke)});
  using R = ICoreWebView2NewWindowRequestedEventArgs;
  CheckSlots("ICoreWebView2NewWindowRequestedEventArgs",
             {DECLARED(R, get_Uri), DECLARED(R, unused_put_NewWindow), DECLARED(R, unused_get_NewWindow),
              DECLARED(R, put_Handled)});
  CheckSlots("ICoreWebView2NewWindowRequestedEventHandler",
             {DECLARED(ICoreWebView2NewWindowRequestedEventHandler, Invoke)});
  CheckSlots("ICoreWebView2WebMessageReceivedEventHandler",
             {DECLARED(ICoreWebView2WebMessageReceivedEventHandler, Invoke)});
  CheckSlots("ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler",
             {DECLARED(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, Invoke)});
  CheckSlots("ICoreWebView2CreateCoreWebView2ControllerCompletedHandler",
             {DECLARED(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, Invoke)});
  CheckSlots("ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler",
             {DECLARED(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, Invoke)});
}

// Reads canonical uuid text, 8-4-4-4-12 hex digits with hyphens at 8, 13, 18 and 23, into a GUID.
// The fourth group fills Data4[0] and Data4[1]; the last group's twelve digits, from position 24,
// fill Data4[2] to Data4[7], two digits each. Non-hex text at a group position makes std::stoull
// throw.
GUID ParseUUID(std::string_view text) {
  // Parses in base 16 with no 0x prefix. The widest group, eight digits, fits the 32-bit Data1.
  auto hex = [&](size_t pos, size_t len) { return std::stoull(std::string(text.substr(pos, len)), nullptr, 16); };
  GUID g{};
  g.Data1 = static_cast<std::uint32_t>(hex(0, 8));
  g.Data2 = static_cast<std::uint16_t>(hex(9, 4));
  g.Data3 = static_cast<std::uint16_t>(hex(14, 4));
  g.Data4[0] = static_cast<std::uint8_t>(hex(19, 2));
  g.Data4[1] = static_cast<std::uint8_t>(hex(21, 2));
  for (size_t i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<std::uint8_t>(hex(24 + 2 * i, 2));
  return g;
}

// Every interface in the order table needs an identifier constant here, and each constant must
// equal the parsed uuid of its row.
TEST(WebView2Declarations, InterfaceIdentifiersMatchTheIdl) {
  const std::pair<std::string_view, const GUID*> declared[] = {
      {"ICoreWebView2", &kIIDCoreWebView2},
      {"ICoreWebView2Controller", &kIIDController},
      {"ICoreWebView2Settings", &kIIDSettings},
      {"ICoreWebView2Environment", &kIIDEnvironment},
      {"ICoreWebView2WebMessageReceivedEventArgs", &kIIDWebMessageReceivedEventArgs},
      {"ICoreWebView2WebMessageReceivedEventHandler", &kIIDWebMessageReceivedEventHandler},
      {"ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler", &kIIDAddScriptCompletedHandler},
      {"ICoreWebView2CreateCoreWebView2ControllerCompletedHandler", &kIIDCreateControllerCompletedHandler},
      {"ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler", &kIIDCreateEnvironmentCompletedHandler},
      {"ICoreWebView2NavigationStartingEventArgs", &kIIDNavigationStartingEventArgs},
      {"ICoreWebView2NavigationStartingEventHandler", &kIIDNavigationStartingEventHandler},
      {"ICoreWebView2NewWindowRequestedEventArgs", &kIIDNewWindowRequestedEventArgs},
      {"ICoreWebView2NewWindowRequestedEventHandler", &kIIDNewWindowRequestedEventHandler},
  };
  // Equal counts, with every name below found in the table, mean no table row lacks a constant,
  // provided the names are distinct.
  ASSERT_EQ(std::size(declared), std::size(kIdlInterfaces));
  for (const auto& [name, iid] : declared) {
    const IdlInterface* row = nullptr;
    for (const IdlInterface& i : kIdlInterfaces) {
      // There is no break, so with duplicate names the last row wins.
      if (i.name == name) row = &i;
    }
    ASSERT_NE(row, nullptr) << name;
    EXPECT_TRUE(SameIID(*iid, ParseUUID(row->uuid))) << name;
  }
  // Shows that SameIID can return false, so a comparison that always matched would fail here.
  EXPECT_FALSE(SameIID(kIIDCoreWebView2, kIIDController));
}

}  // namespace
}  // namespace tavro::desktop::wv2
