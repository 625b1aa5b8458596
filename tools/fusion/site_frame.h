#pragma once
// The one frame all the stations' sites of a run are placed in: metres east/north/up. Sites given as
// latitude/longitude share a local tangent frame whose origin is --origin or else the first such site seen; sites
// given as east/north/up are taken as they are. The first site fixes the kind; a site of the other kind is refused.
// Pure; owned by the fusion thread.

#include "tools/fusion/fusion_engine.h"
#include "tools/geo/geodesy.h"
#include "tools/geo/site.h"

#include <optional>
#include <string>

namespace fusion_service {

enum class EFrameKind { kUnknown, kGeographic, kLocal };

const char *FrameKindName(EFrameKind kind); // "geographic", "local", "unknown"

class TSiteFrame {
public:
  // `origin`: --origin (its height is taken as 0: the ground plane), fixing a geographic frame from the start.
  explicit TSiteFrame(std::optional<geo::TGeodetic> origin = std::nullopt);

  enum class EPlace {
    kPlaced,          // `out` holds the site's place
    kPlacedNewOrigin, // the same, and this site's latitude/longitude became the frame's origin
    kOtherKind,       // the site is of the other kind than the frame: not placed
  };
  EPlace Place(const geo::TSite &site, fusion::TVec3 &out);

  EFrameKind Kind() const { return kind_; }
  bool Geographic() const { return kind_ == EFrameKind::kGeographic; }
  // Only with a geographic frame.
  const geo::TGeodetic &Origin() const { return frame_->Origin(); }
  geo::TGeodetic ToGeodetic(const fusion::TVec3 &enu) const;
  fusion::TVec3 ToEnu(const geo::TGeodetic &p) const;

private:
  EFrameKind kind_ = EFrameKind::kUnknown;
  std::optional<geo::TLocalFrame> frame_;
};

} // namespace fusion_service
