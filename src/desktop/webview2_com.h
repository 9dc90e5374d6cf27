// Our own declarations of the WebView2 COM interfaces that the Windows
// window uses, and of the loader's entry point. Only what the window calls
// or implements is declared. A vtable slot is a method's place in the
// interface's IDL (WebView2.idl), after IUnknown's three; a method the
// window does not use keeps its slot as a placeholder named "unused_" and
// its IDL name, which answers E_NOTIMPL and is never called. Methods after
// the last used one are left out. webview2_idl_order.h holds each
// interface's method names in IDL order, and webview2_com_test.cc checks
// every declared method's slot against it.
//
// On Windows the interfaces derive from the SDK's IUnknown. Elsewhere a
// small stand-in for IUnknown and the few Windows types lays out the same
// vtables, so that the slot test runs on every build.
#pragma once

#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#include <unknwn.h>
// __stdcall is the calling convention COM methods use on 32-bit Windows. Elsewhere the macro is
// empty, which leaves vtable slots unchanged, since a slot depends only on declaration order.
#define TAVRO_COMCALL __stdcall
#else
#define TAVRO_COMCALL
#endif

namespace tavro::desktop::wv2 {

#ifdef _WIN32
using ::BOOL;
using ::GUID;
using ::HRESULT;
using ::HWND;
using ::IUnknown;
using ::LPCWSTR;
using ::LPWSTR;
using ::RECT;
using ::ULONG;
#else
using HRESULT = std::int32_t;
using BOOL = int;
using ULONG = std::uint32_t;
using HWND = void*;
using LPCWSTR = const wchar_t*;
using LPWSTR = wchar_t*;
// Same field widths and order as the Windows GUID: 4 + 2 + 2 + 8 bytes, 16 in all with no padding.
// ParseUUID in the slot test and SameIID therefore fill and compare it the same way on every
// build.
struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
// Four 32-bit edges, the layout put_Bounds receives by value.
struct RECT {
  std::int32_t left, top, right, bottom;
};
// Only these three virtual methods, in this order, so they take slots 0, 1 and 2 and each
// interface's first own method lands in slot 3. Any further virtual member here, a destructor
// included, would move every later slot and fail the slot test.
struct IUnknown {
  virtual HRESULT QueryInterface(const GUID& iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
};
#endif

// static_cast turns each value above 0x7FFFFFFF into a negative HRESULT. COM treats any negative
// result as failure and kOK (0) as success.
inline constexpr HRESULT kOK = 0;
// kNotImpl is what every unused_ placeholder returns.
inline constexpr HRESULT kNotImpl = static_cast<HRESULT>(0x80004001);
inline constexpr HRESULT kNoInterface = static_cast<HRESULT>(0x80004002);
inline constexpr HRESULT kPointer = static_cast<HRESULT>(0x80004003);
inline constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT kInvalidArg = static_cast<HRESULT>(0x80070057);

// EventToken is the IDL's EventRegistrationToken.
struct EventToken {
  // The add_ methods fill this in as an out parameter. The 64-bit field keeps the struct the size
  // of the IDL's token.
  std::int64_t value;
};

// The IDL's COREWEBVIEW2_MOVE_FOCUS_REASON; only the first is used.
enum MoveFocusReason : std::int32_t { kMoveFocusProgrammatic = 0 };

// ICoreWebView2 must be declared ahead because the event-handler interfaces below take an
// ICoreWebView2* sender before its definition.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;

// The interface identifiers, transcribed from the IDL.
inline constexpr GUID kIIDUnknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// InterfaceIdentifiersMatchTheIdl checks each of these except kIIDUnknown against the uuid text of
// its interface's row in the order table, comparing them with SameIID.
inline constexpr GUID kIIDCoreWebView2 = {0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
inline constexpr GUID kIIDController = {0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
inline constexpr GUID kIIDSettings = {0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};
inline constexpr GUID kIIDEnvironment = {0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
inline constexpr GUID kIIDWebMessageReceivedEventArgs = {
    0x0f99a40c, 0xe962, 0x4207, {0x9e, 0x92, 0xe3, 0xd5, 0x42, 0xef, 0xf8, 0x49}};
inline constexpr GUID kIIDWebMessageReceivedEventHandler = {
    0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
inline constexpr GUID kIIDAddScriptCompletedHandler = {
    0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};
inline constexpr GUID kIIDCreateControllerCompletedHandler = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
inline constexpr GUID kIIDCreateEnvironmentCompletedHandler = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
inline constexpr GUID kIIDNavigationStartingEventArgs = {
    0x5b495469, 0xe119, 0x438a, {0x9b, 0x18, 0x76, 0x04, 0xf2, 0x5f, 0x2e, 0x49}};
inline constexpr GUID kIIDNavigationStartingEventHandler = {
    0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
inline constexpr GUID kIIDNewWindowRequestedEventArgs = {
    0x34acb11c, 0xfc37, 0x4418, {0x91, 0x32, 0xf9, 0xc2, 0x1d, 0x1e, 0xaf, 0xb9}};
inline constexpr GUID kIIDNewWindowRequestedEventHandler = {
    0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};

// Compares field by field so it stays usable in constant expressions, where memcmp is not, and
// returns false at the first field that differs.
constexpr bool SameIID(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return false;
  }
  return true;
}

// Sixteen methods in slots 3 to 18. put_IsStatusBarEnabled is the eighth, so it sits in slot 3 + 7
// = 10. Only four put_ setters are real methods; the rest keep their slots as placeholders.
struct ICoreWebView2Settings : IUnknown {
  // A placeholder's body runs only for an object whose class derives from this struct. A call
  // through a pointer the runtime hands out reaches the runtime's own method in that slot,
  // whatever arguments the placeholder declares.
  virtual HRESULT TAVRO_COMCALL unused_get_IsScriptEnabled() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_put_IsScriptEnabled() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_get_IsWebMessageEnabled() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_put_IsWebMessageEnabled() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_get_AreDefaultScriptDialogsEnabled() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_put_AreDefaultScriptDialogsEnabled() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_get_IsStatusBarEnabled() { return kNotImpl; }
  // The used methods are pure virtual, so a class deriving from the interface must implement them;
  // placeholders already have a body.
  virtual HRESULT TAVRO_COMCALL put_IsStatusBarEnabled(BOOL enabled) = 0;
  virtual HRESULT TAVRO_COMCALL unused_get_AreDevToolsEnabled() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL put_AreDevToolsEnabled(BOOL enabled) = 0;
  virtual HRESULT TAVRO_COMCALL unused_get_AreDefaultContextMenusEnabled() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL put_AreDefaultContextMenusEnabled(BOOL enabled) = 0;
  virtual HRESULT TAVRO_COMCALL unused_get_AreHostObjectsAllowed() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_put_AreHostObjectsAllowed() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_get_IsZoomControlEnabled() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL put_IsZoomControlEnabled(BOOL enabled) = 0;
};

// Two methods, in slots 3 and 4, both used, so no placeholder is needed.
struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  // The URI of the document that posted the message, allocated with
  // CoTaskMemAlloc.
  virtual HRESULT TAVRO_COMCALL get_Source(LPWSTR* source) = 0;
  // The message as JSON text, allocated with CoTaskMemAlloc; the caller
  // frees it with CoTaskMemFree.
  virtual HRESULT TAVRO_COMCALL get_WebMessageAsJson(LPWSTR* json) = 0;
};

// Invoke in slot 3 is the only own method. An implementing class also supplies IUnknown's three,
// which stay pure here.
struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
  virtual HRESULT TAVRO_COMCALL Invoke(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};

// put_Cancel follows four placeholders and so sits in slot 8. Without them it would fall into slot
// 4.
struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
  // The URI asked for, allocated with CoTaskMemAlloc.
  virtual HRESULT TAVRO_COMCALL get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT TAVRO_COMCALL unused_get_IsUserInitiated() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_get_IsRedirected() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_get_RequestHeaders() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_get_Cancel() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL put_Cancel(BOOL cancel) = 0;
};

// The same handler type serves both add_NavigationStarting and add_FrameNavigationStarting on
// ICoreWebView2.
struct ICoreWebView2NavigationStartingEventHandler : IUnknown {
  virtual HRESULT TAVRO_COMCALL Invoke(ICoreWebView2* sender, ICoreWebView2NavigationStartingEventArgs* args) = 0;
};

// get_Uri is in slot 3, the two NewWindow placeholders in slots 4 and 5, and put_Handled in slot
// 6.
struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
  // The URI the page wants a window for, allocated with CoTaskMemAlloc.
  virtual HRESULT TAVRO_COMCALL get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT TAVRO_COMCALL unused_put_NewWindow() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_get_NewWindow() { return kNotImpl; }
  // Handled without a new window set: the page gets no window at all.
  virtual HRESULT TAVRO_COMCALL put_Handled(BOOL handled) = 0;
};

struct ICoreWebView2NewWindowRequestedEventHandler : IUnknown {
  virtual HRESULT TAVRO_COMCALL Invoke(ICoreWebView2* sender, ICoreWebView2NewWindowRequestedEventArgs* args) = 0;
};

// An object of this interface is the second argument of AddScriptToExecuteOnDocumentCreated, and
// its Invoke receives that call's completion.
struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
  virtual HRESULT TAVRO_COMCALL Invoke(HRESULT error, LPCWSTR id) = 0;
};

// Forty-two methods in slots 3 to 44, ending at add_NewWindowRequested, the last used one. For
// example, PostWebMessageAsJson is the thirtieth method, in slot 32.
struct ICoreWebView2 : IUnknown {
  virtual HRESULT TAVRO_COMCALL get_Settings(ICoreWebView2Settings** settings) = 0;
  virtual HRESULT TAVRO_COMCALL unused_get_Source() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_Navigate() { return kNotImpl; }
  // NavigateToString is the fourth method, slot 6, behind two placeholders.
  virtual HRESULT TAVRO_COMCALL NavigateToString(LPCWSTR html) = 0;
  virtual HRESULT TAVRO_COMCALL add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                       EventToken* token) = 0;
  virtual HRESULT TAVRO_COMCALL unused_remove_NavigationStarting() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_add_ContentLoading() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_remove_ContentLoading() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_add_SourceChanged() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_remove_SourceChanged() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_add_HistoryChanged() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_remove_HistoryChanged() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_add_NavigationCompleted() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_remove_NavigationCompleted() { return kNotImpl; }
  // Takes the same handler interface as add_NavigationStarting, so one handler class can serve
  // both top-level and frame navigations.
  virtual HRESULT TAVRO_COMCALL add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                            EventToken* token) = 0;
  virtual HRESULT TAVRO_COMCALL unused_remove_FrameNavigationStarting() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_add_FrameNavigationCompleted() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_remove_FrameNavigationCompleted() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_add_ScriptDialogOpening() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_remove_ScriptDialogOpening() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_add_PermissionRequested() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_remove_PermissionRequested() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_add_ProcessFailed() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_remove_ProcessFailed() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) = 0;
  virtual HRESULT TAVRO_COMCALL unused_RemoveScriptToExecuteOnDocumentCreated() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_ExecuteScript() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_CapturePreview() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_Reload() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL PostWebMessageAsJson(LPCWSTR json) = 0;
  virtual HRESULT TAVRO_COMCALL unused_PostWebMessageAsString() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                       EventToken* token) = 0;
  virtual HRESULT TAVRO_COMCALL unused_remove_WebMessageReceived() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_CallDevToolsProtocolMethod() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_get_BrowserProcessId() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_get_CanGoBack() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_get_CanGoForward() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_GoBack() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_GoForward() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_GetDevToolsProtocolEventReceiver() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_Stop() { return kNotImpl; }
  // The last declared method. IDL methods after it are left out, which moves no slot above.
  virtual HRESULT TAVRO_COMCALL add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                       EventToken* token) = 0;
};

// Twenty-three methods in slots 3 to 25. Close is in slot 24, and get_CoreWebView2, which hands
// out the ICoreWebView2, is in slot 25.
struct ICoreWebView2Controller : IUnknown {
  virtual HRESULT TAVRO_COMCALL unused_get_IsVisible() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL put_IsVisible(BOOL visible) = 0;
  virtual HRESULT TAVRO_COMCALL unused_get_Bounds() { return kNotImpl; }
  // RECT travels by value, so its four 32-bit fields must match the Windows RECT exactly.
  virtual HRESULT TAVRO_COMCALL put_Bounds(RECT bounds) = 0;
  virtual HRESULT TAVRO_COMCALL unused_get_ZoomFactor() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_put_ZoomFactor() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_add_ZoomFactorChanged() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_remove_ZoomFactorChanged() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_SetBoundsAndZoomFactor() { return kNotImpl; }
  // MoveFocus sits in slot 12 and takes the 32-bit MoveFocusReason.
  virtual HRESULT TAVRO_COMCALL MoveFocus(MoveFocusReason reason) = 0;
  virtual HRESULT TAVRO_COMCALL unused_add_MoveFocusRequested() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_remove_MoveFocusRequested() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_add_GotFocus() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_remove_GotFocus() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_add_LostFocus() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_remove_LostFocus() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_add_AcceleratorKeyPressed() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_remove_AcceleratorKeyPressed() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_get_ParentWindow() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_put_ParentWindow() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL unused_NotifyParentWindowPositionChanged() { return kNotImpl; }
  virtual HRESULT TAVRO_COMCALL Close() = 0;
  virtual HRESULT TAVRO_COMCALL get_CoreWebView2(ICoreWebView2** webview) = 0;
};

// Invoke's controller argument is the outcome of
// ICoreWebView2Environment::CreateCoreWebView2Controller, reported together with its HRESULT.
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  virtual HRESULT TAVRO_COMCALL Invoke(HRESULT error, ICoreWebView2Controller* controller) = 0;
};

// Only one method, in slot 3. CreateCoreWebView2Controller is the first in the IDL, so nothing
// after it is declared.
struct ICoreWebView2Environment : IUnknown {
  virtual HRESULT TAVRO_COMCALL CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
};

// Passed as the last argument of CreateEnvironmentFn. Its Invoke receives the environment, or the
// error.
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  virtual HRESULT TAVRO_COMCALL Invoke(HRESULT error, ICoreWebView2Environment* environment) = 0;
};

// The loader's documented entry point, exported by WebView2Loader.dll under
// this name. The window passes no browser folder and no options (the
// runtime's defaults) and its own user-data folder.
inline constexpr const char* kCreateEnvironmentExport = "CreateCoreWebView2EnvironmentWithOptions";
using CreateEnvironmentFn = HRESULT(TAVRO_COMCALL*)(LPCWSTR browser_folder, LPCWSTR user_data_folder,
                                                    IUnknown* options,
                                                    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done);

}  // namespace tavro::desktop::wv2
