#include "library/rules.h"

#include "common/error.h"
#include "media/media.h"

namespace ondalux::library {

namespace {

bool blank(const std::string& text) {
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

}  // namespace

vision::Rule Rule(const common::Context& ctx, catalog::Store& store, vision::Encoder& encoder,
                  const catalog::Category& category) {
  vision::Rule rule;
  rule.ID = category.ID;
  rule.Name = category.Name;
  rule.Limit = encoder.Descriptor().ID == "siglip2" ? category.SigLIP : category.CLIP;
  if (blank(category.Query) || category.Query.size() > vision::kMaxTextBytes) throw common::Error(kEnterDescription);
  // Each input is made unit length first, so that a larger raw norm does not weigh more.
  std::vector<std::vector<float>> inputs;
  inputs.push_back(vision::Unit(encoder.Text(ctx, category.Query)));
  if (!category.ID.empty()) {
    for (const auto& example : store.Examples(ctx, category.ID)) {
      ctx.check();
      media::Decoded decoded = media::Decode(example.Data, example.Name);
      inputs.push_back(vision::Unit(encoder.Image(ctx, decoded.image)));
    }
  }
  rule.Vector = vision::Unit(vision::Mix(inputs));
  return rule;
}

std::vector<vision::Rule> LoadRules(const common::Context& ctx, catalog::Store& store, vision::Encoder& encoder) {
  std::vector<vision::Rule> rules;
  for (const auto& category : store.Categories(ctx)) {
    try {
      rules.push_back(Rule(ctx, store, encoder, category));
    } catch (const common::Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      throw common::Error(common::wrapMessage(category.Name, e.what()));
    }
  }
  return rules;
}

}  // namespace ondalux::library
