/*
 * Places each station site into the run's single east/north/up frame. Latitude/longitude sites are
 * converted through a local tangent frame, and east/north/up sites pass through unchanged.
 */
#include "tools/fusion/site_frame.h"

namespace fusion_service {

// kUnknown and any value outside the enumeration fall through to "unknown".
const char *FrameKindName(EFrameKind kind) {
  switch (kind) {
  case EFrameKind::kGeographic:
    return "geographic";
  case EFrameKind::kLocal:
    return "local";
  case EFrameKind::kUnknown:
    break;
  }
  return "unknown";
}

TSiteFrame::TSiteFrame(std::optional<geo::TGeodetic> origin) {
  if (origin) {
    // The height is zeroed so that up is measured from the ground plane, as it is with an origin
    // taken from a site.
    origin->heightM = 0.0;
    kind_ = EFrameKind::kGeographic;
    frame_.emplace(*origin);
  }
}

TSiteFrame::EPlace TSiteFrame::Place(const geo::TSite &site, fusion::TVec3 &out) {
  const EFrameKind kind = site.geographic ? EFrameKind::kGeographic : EFrameKind::kLocal;
  // A frame keeps one kind for its life: after the first site, a site of the other kind is refused
  // and `out` is left unchanged.
  if (kind_ != EFrameKind::kUnknown && kind_ != kind) {
    return EPlace::kOtherKind;
  }
  EPlace placed = EPlace::kPlaced;
  if (kind_ == EFrameKind::kUnknown) {
    kind_ = kind;
    if (site.geographic) {
      // On the ground under the site: a site's height is metres above the ground plane, and so is "up".
      frame_.emplace(geo::TGeodetic{site.geodetic.latDeg, site.geodetic.lonDeg, 0.0});
      placed = EPlace::kPlacedNewOrigin;
    }
  }
  if (site.geographic) {
    const geo::TVec3 enu = frame_->ToEnu(site.geodetic);
    out = {enu[0], enu[1], enu[2]};
  } else {
    out = {site.enu[0], site.enu[1], site.enu[2]};
  }
  return placed;
}

geo::TGeodetic TSiteFrame::ToGeodetic(const fusion::TVec3 &enu) const {
  return frame_->ToGeodetic(geo::TVec3{enu[0], enu[1], enu[2]});
}

fusion::TVec3 TSiteFrame::ToEnu(const geo::TGeodetic &p) const {
  const geo::TVec3 enu = frame_->ToEnu(p);
  return {enu[0], enu[1], enu[2]};
}

} // namespace fusion_service
