#include "shell.h"

#include "policy.h"

namespace quorvel::shell {

AssetResolver embedded_asset_resolver() {
    return [](std::string_view url_path) -> std::optional<AssetAnswer> {
        const auto* asset = assets::resolve_asset(assets::embedded_assets(), url_path);
        if (!asset) return std::nullopt;
        auto body = assets::response_body(*asset, true);
        if (!body) return std::nullopt;
        return AssetAnswer{assets::response_headers(*asset, true), std::move(*body)};
    };
}

std::string bridge_script(std::string_view handler_name) {
    // Everything the bridge uses is taken now, before any page script can replace it. The reply
    // is [ok, text]: the JSON text of the value, or the failure message.
    std::string s =
        "(function(){"
        "if(window!==window.top||location.protocol!=='quorvel:'||location.host!=='app')return;"
        "var h=window.webkit&&window.webkit.messageHandlers&&window.webkit.messageHandlers['";
    s += handler_name;
    s += "'];if(!h)return;"
         "var post=h.postMessage.bind(h),S=JSON.stringify,J=JSON.parse,E=Error,Str=String,"
         "then=Promise.prototype.then;"
         "function invoke(command,args){"
         "var a=args===undefined?undefined:S(args);"
         "return then.call(post({command:Str(command),args:a}),function(r){"
         "if(r[0])return J(r[1]);throw new E(r[1]);});}"
         "Object.defineProperty(window,'__QUORVEL_IPC__',{value:Object.freeze({invoke:invoke}),"
         "writable:false,configurable:false,enumerable:false});"
         "})();";
    return s;
}

BridgeReply dispatch_bridge(const BridgeHandler& handler, std::string_view page_uri, std::string_view command,
                            std::optional<std::string_view> args_json) {
    if (!assets::is_app_address(page_uri)) {
        std::string message = "Command ";
        message += command;
        message += " is not available to ";
        message += assets::origin_of(page_uri);
        return {false, message};
    }
    return handler(command, args_json.value_or("{}"));
}

std::filesystem::path default_data_folder(const char* xdg_data_home, const char* home) {
    // Relative values of the variable are invalid by the XDG rules and ignored.
    if (xdg_data_home && xdg_data_home[0] == '/') return std::filesystem::path(xdg_data_home) / "quorvel-studio";
    return std::filesystem::path(home ? home : "") / ".local" / "share" / "quorvel-studio";
}

}  // namespace quorvel::shell
