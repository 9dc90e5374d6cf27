// The methods of each WebView2 interface that the window uses, in the
// order of Microsoft's WebView2.idl (which is the vtable order), and each
// interface's uuid; transcribed from the IDL by hand, independently of
// the declarations in webview2_com.h, which webview2_com_test.cc checks
// against this table. A method's vtable slot is its index here plus 3,
// after IUnknown's QueryInterface, AddRef and Release. A [propget] or
// [propput] property X is the method get_X or put_X; an interface's
// methods stand in the IDL's order even where getters and setters
// alternate.
#pragma once

#include <span>
#include <string_view>

namespace tavro::desktop::wv2 {

// Pairs an interface's name and uuid with its methods in vtable order. The span views one of the
// constexpr arrays below, which live for the whole program, so an entry never dangles. methods[i]
// sits in slot i + 3; for example, methods[0] is slot 3.
struct IdlInterface {
  std::string_view name;
  std::string_view uuid;
  std::span<const std::string_view> methods;
};

// ICoreWebView2's methods; each event is an adjacent add_/remove_ pair. Examples: "Navigate" is
// index 2, so slot 5; "add_WebMessageReceived" is index 31, so slot 34. Inserting, dropping or
// swapping any name shifts the slot of every later entry, so the list must follow the IDL exactly.
inline constexpr std::string_view kCoreWebView2Methods[] = {
    "get_Settings",
    "get_Source",
    "Navigate",
    "NavigateToString",
    "add_NavigationStarting",
    "remove_NavigationStarting",
    "add_ContentLoading",
    "remove_ContentLoading",
    "add_SourceChanged",
    "remove_SourceChanged",
    "add_HistoryChanged",
    "remove_HistoryChanged",
    "add_NavigationCompleted",
    "remove_NavigationCompleted",
    "add_FrameNavigationStarting",
    "remove_FrameNavigationStarting",
    "add_FrameNavigationCompleted",
    "remove_FrameNavigationCompleted",
    "add_ScriptDialogOpening",
    "remove_ScriptDialogOpening",
    "add_PermissionRequested",
    "remove_PermissionRequested",
    "add_ProcessFailed",
    "remove_ProcessFailed",
    "AddScriptToExecuteOnDocumentCreated",
    "RemoveScriptToExecuteOnDocumentCreated",
    "ExecuteScript",
    "CapturePreview",
    "Reload",
    "PostWebMessageAsJson",
    "PostWebMessageAsString",
    "add_WebMessageReceived",
    "remove_WebMessageReceived",
    "CallDevToolsProtocolMethod",
    "get_BrowserProcessId",
    "get_CanGoBack",
    "get_CanGoForward",
    "GoBack",
    "GoForward",
    "GetDevToolsProtocolEventReceiver",
    "Stop",
    "add_NewWindowRequested",
    "remove_NewWindowRequested",
    "add_DocumentTitleChanged",
    "remove_DocumentTitleChanged",
    "get_DocumentTitle",
    "AddHostObjectToScript",
    "RemoveHostObjectFromScript",
    "OpenDevToolsWindow",
    "add_ContainsFullScreenElementChanged",
    "remove_ContainsFullScreenElementChanged",
    "get_ContainsFullScreenElement",
    "add_WebResourceRequested",
    "remove_WebResourceRequested",
    "AddWebResourceRequestedFilter",
    "RemoveWebResourceRequestedFilter",
    "add_WindowCloseRequested",
    "remove_WindowCloseRequested",
};

// ICoreWebView2Controller's methods. Examples: "put_Bounds" is index 3, so slot 6;
// "get_CoreWebView2", the last of 23 entries, is index 22, so slot 25.
inline constexpr std::string_view kControllerMethods[] = {
    "get_IsVisible",
    "put_IsVisible",
    "get_Bounds",
    "put_Bounds",
    "get_ZoomFactor",
    "put_ZoomFactor",
    "add_ZoomFactorChanged",
    "remove_ZoomFactorChanged",
    "SetBoundsAndZoomFactor",
    "MoveFocus",
    "add_MoveFocusRequested",
    "remove_MoveFocusRequested",
    "add_GotFocus",
    "remove_GotFocus",
    "add_LostFocus",
    "remove_LostFocus",
    "add_AcceleratorKeyPressed",
    "remove_AcceleratorKeyPressed",
    "get_ParentWindow",
    "put_ParentWindow",
    "NotifyParentWindowPositionChanged",
    "Close",
    "get_CoreWebView2",
};

// ICoreWebView2Settings' methods: nine properties, each with its getter directly before its
// setter. For example, "put_IsWebMessageEnabled" is index 3, so slot 6.
inline constexpr std::string_view kSettingsMethods[] = {
    "get_IsScriptEnabled",
    "put_IsScriptEnabled",
    "get_IsWebMessageEnabled",
    "put_IsWebMessageEnabled",
    "get_AreDefaultScriptDialogsEnabled",
    "put_AreDefaultScriptDialogsEnabled",
    "get_IsStatusBarEnabled",
    "put_IsStatusBarEnabled",
    "get_AreDevToolsEnabled",
    "put_AreDevToolsEnabled",
    "get_AreDefaultContextMenusEnabled",
    "put_AreDefaultContextMenusEnabled",
    "get_AreHostObjectsAllowed",
    "put_AreHostObjectsAllowed",
    "get_IsZoomControlEnabled",
    "put_IsZoomControlEnabled",
    "get_IsBuiltInErrorPageEnabled",
    "put_IsBuiltInErrorPageEnabled",
};

// ICoreWebView2Environment's methods; "CreateCoreWebView2Controller" comes first, at slot 3.
inline constexpr std::string_view kEnvironmentMethods[] = {
    "CreateCoreWebView2Controller",
    "CreateWebResourceResponse",
    "get_BrowserVersionString",
    "add_NewBrowserVersionAvailable",
    "remove_NewBrowserVersionAvailable",
};

// "get_WebMessageAsJson" is index 1, so slot 4; "TryGetWebMessageAsString" is slot 5.
inline constexpr std::string_view kWebMessageReceivedEventArgsMethods[] = {
    "get_Source",
    "get_WebMessageAsJson",
    "TryGetWebMessageAsString",
};

// "get_Cancel" comes before "put_Cancel" (index 5, slot 8).
inline constexpr std::string_view kNavigationStartingEventArgsMethods[] = {
    "get_Uri",
    "get_IsUserInitiated",
    "get_IsRedirected",
    "get_RequestHeaders",
    "get_Cancel",
    "put_Cancel",
    "get_NavigationId",
};

// Here the setter comes before the getter for NewWindow and Handled, so "put_NewWindow" is slot 4
// and "get_NewWindow" is slot 5; assuming getter-first would swap them.
inline constexpr std::string_view kNewWindowRequestedEventArgsMethods[] = {
    "get_Uri",
    "put_NewWindow",
    "get_NewWindow",
    "put_Handled",
    "get_Handled",
    "get_IsUserInitiated",
    "GetDeferral",
    "get_WindowFeatures",
};

// Every handler interface has the one method Invoke.
inline constexpr std::string_view kHandlerMethods[] = {"Invoke"};

// Each entry's span length is deduced from its array. Every handler interface shares
// kHandlerMethods, so Invoke is slot 3 in each. The order of the entries themselves has no bearing
// on slots. Uuids are written in lowercase with hyphens and no braces.
inline constexpr IdlInterface kIdlInterfaces[] = {
    {"ICoreWebView2", "76eceacb-0462-4d94-ac83-423a6793775e", kCoreWebView2Methods},
    {"ICoreWebView2Controller", "4d00c0d1-9434-4eb6-8078-8697a560334f", kControllerMethods},
    {"ICoreWebView2Settings", "e562e4f0-d7fa-43ac-8d71-c05150499f00", kSettingsMethods},
    {"ICoreWebView2Environment", "b96d755e-0319-4e92-a296-23436f46a1fc", kEnvironmentMethods},
    {"ICoreWebView2WebMessageReceivedEventArgs", "0f99a40c-e962-4207-9e92-e3d542eff849",
     kWebMessageReceivedEventArgsMethods},
    {"ICoreWebView2WebMessageReceivedEventHandler", "57213f19-00e6-49fa-8e07-898ea01ecbd2", kHandlerMethods},
    {"ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler", "b99369f3-9b11-47b5-bc6f-8e7895fcea17",
     kHandlerMethods},
    {"ICoreWebView2CreateCoreWebView2ControllerCompletedHandler", "6c4819f3-c9b7-4260-8127-c9f5bde7f68c",
     kHandlerMethods},
    {"ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler", "4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d",
     kHandlerMethods},
    {"ICoreWebView2NavigationStartingEventArgs", "5b495469-e119-438a-9b18-7604f25f2e49",
     kNavigationStartingEventArgsMethods},
    {"ICoreWebView2NavigationStartingEventHandler", "9adbe429-f36d-432b-9ddc-f8881fbd76e3", kHandlerMethods},
    {"ICoreWebView2NewWindowRequestedEventArgs", "34acb11c-fc37-4418-9132-f9c21d1eafb9",
     kNewWindowRequestedEventArgsMethods},
    {"ICoreWebView2NewWindowRequestedEventHandler", "d4c185fe-c81c-4989-97af-2d3fa7ab5651", kHandlerMethods},
};

}  // namespace tavro::desktop::wv2
