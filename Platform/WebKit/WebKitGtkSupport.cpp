/*
 * Holds the WebKitGTK steps every web view shares: building settings, cutting a context off the
 * network through a proxy, and running a script whose value comes back as JSON text through a
 * callback held on the heap.
 */
#include "Platform/WebKit/WebKitGtkSupport.h"

#include <webkit2/webkit2.h>

#include <memory>

namespace halvo {

namespace {
// Carries the answer across the C callback, which takes only a data pointer.
struct EvaluationRequest {
    std::function<void(std::optional<std::string>)> answer;
};
}  // namespace

WebKitSettings* makeWebKitSettings(bool developerExtras) {
    WebKitSettings* settings = webkit_settings_new();
    // Software drawing works on any display, Xvfb included.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, developerExtras ? TRUE : FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_enable_html5_local_storage(settings, FALSE);
    webkit_settings_set_enable_html5_database(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    return settings;
}

void keepOffNetwork(WebKitWebContext* context) {
    // A null context is ignored and never passed to WebKit.
    if (!context) return;
    WebKitNetworkProxySettings* nowhere = webkit_network_proxy_settings_new("http://127.0.0.1:0", nullptr);
    webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(context),
                                                           WEBKIT_NETWORK_PROXY_MODE_CUSTOM, nowhere);
    webkit_network_proxy_settings_free(nowhere);
}

void evaluateScriptAsJson(WebKitWebView* view, GCancellable* cancellable, const std::string& script,
                          std::function<void(std::optional<std::string>)> answer) {
    // The callback owns this from here on. It wraps the request in a unique_ptr, so the request is
    // freed once the answer runs, including when the call was cancelled.
    auto* request = new EvaluationRequest{std::move(answer)};
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<EvaluationRequest> request(static_cast<EvaluationRequest*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            std::optional<std::string> text;
            if (value) {
                // Zero indent gives compact JSON. A value with no JSON form gives null here and
                // leaves the answer empty.
                if (gchar* json = jsc_value_to_json(value, 0)) {
                    text = json;
                    g_free(json);
                }
                g_object_unref(value);
            }
            // The error is only freed: a throw and a cancellation both answer with none.
            if (error) g_error_free(error);
            request->answer(std::move(text));
        },
        request);
}

}  // namespace halvo
