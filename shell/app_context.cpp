/*
 * Fills the context with fixed values once the page has proved readable from the store.
 */
#include "shell/app_context.hpp"

namespace quillamar::shell {

Result<AppContext> generate_app_context(const AssetStore& assets) {
  // This decompresses the whole page just to test it, so a damaged stream fails here with the same
  // message as an absent file.
  if (!assets.get("/index.html")) return fail("the page file index.html is not embedded");
  AppContext ctx;
  ctx.product_name = "Quillamar";
  ctx.version = QUILLAMAR_VERSION;
  ctx.identifier = "com.quillamar.app";
  ctx.description = "Žaidėjų pokalbių programa";
  ctx.main_window = WindowDefinition{
      .label = "main",
      .url = std::string(kAssetScheme) + "://" + kAssetHost + "/index.html",
      .title = "Quillamar",
      .width = 1280,
      .height = 800,
      .min_width = 500,
      .min_height = 400,
      .visible = false,  // the setup hook sizes, centres and then shows it
      .decorations = false,
      .resizable = true,
      .incognito = false,
  };
  // Only the address is kept, so the store must outlive the context and its copies.
  ctx.assets = &assets;
  return ctx;
}

}  // namespace quillamar::shell
