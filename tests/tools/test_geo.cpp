// The geographic helpers: bearings from an array's azimuth, elevation, the site file, and latitude/longitude
// against a local frame, checked against closed forms and published figures of the WGS 84 ellipsoid.
#include "tools/geo/geodesy.h"
#include "tools/geo/site.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace geo {
namespace {

TEST(GeoBearing, TurnsAzimuthByHeadingAndWrapsAtNorth) {
  // Upright: +x at the heading, +y 90 degrees counter-clockwise of it seen from above.
  EXPECT_DOUBLE_EQ(GeoBearingDeg(0.0, 90.0, false), 90.0); // along +x: east
  EXPECT_DOUBLE_EQ(GeoBearingDeg(90.0, 90.0, false), 0.0); // along +y: north
  EXPECT_DOUBLE_EQ(GeoBearingDeg(180.0, 90.0, false), 270.0);
  EXPECT_DOUBLE_EQ(GeoBearingDeg(20.0, 10.0, false), 350.0);  // across north
  EXPECT_DOUBLE_EQ(GeoBearingDeg(-80.0, 300.0, false), 20.0); // the station's (-90, 270] range
  EXPECT_DOUBLE_EQ(GeoBearingDeg(270.0, 0.0, false), 90.0);
  // Upside down (turned about x): +y now lies 90 degrees clockwise of +x.
  EXPECT_DOUBLE_EQ(GeoBearingDeg(90.0, 90.0, true), 180.0);
  EXPECT_DOUBLE_EQ(GeoBearingDeg(20.0, 350.0, true), 10.0);
  EXPECT_DOUBLE_EQ(GeoBearingDeg(0.0, 45.0, true), 45.0); // +x stays where it was
}

TEST(GeoBearing, WrapKeepsEveryValueInsideTheCircle) {
  EXPECT_DOUBLE_EQ(WrapDeg360(360.0), 0.0);
  EXPECT_DOUBLE_EQ(WrapDeg360(-360.0), 0.0);
  EXPECT_DOUBLE_EQ(WrapDeg360(725.5), 5.5);
  const double tiny = WrapDeg360(-1e-15);
  EXPECT_GE(tiny, 0.0);
  EXPECT_LT(tiny, 360.0);
  EXPECT_TRUE(std::isnan(WrapDeg360(std::nan(""))));
  EXPECT_TRUE(std::isnan(WrapDeg360(INFINITY)));
}

TEST(GeoBearing, ElevationFromPolarAngle) {
  EXPECT_DOUBLE_EQ(ElevationDeg(90.0, false), 0.0);
  EXPECT_DOUBLE_EQ(ElevationDeg(60.0, false), 30.0);
  EXPECT_DOUBLE_EQ(ElevationDeg(0.0, false), 90.0);
  // Hanging upside down, the array's +z points at the ground: a polar angle of 120 is 30 degrees up.
  EXPECT_DOUBLE_EQ(ElevationDeg(120.0, true), 30.0);
  EXPECT_DOUBLE_EQ(ElevationDeg(60.0, true), -30.0);
}

TEST(GeoFrame, DegreesOfLatitudeAndLongitudeHaveTheirWgs84Lengths) {
  const TLocalFrame frame({45.0, 7.0, 0.0});
  // Meridian arc and parallel length of one degree at latitude 45 (closed forms on WGS 84), over +-0.005 degrees
  // so that the tangent plane's curvature is negligible.
  const double a = 6378137.0, f = 1.0 / 298.257223563, e2 = f * (2 - f);
  const double phi = 45.0 * std::numbers::pi / 180.0;
  const double w = 1.0 - e2 * std::sin(phi) * std::sin(phi);
  const double meridianPerDeg = std::numbers::pi / 180.0 * a * (1 - e2) / std::pow(w, 1.5);
  const double parallelPerDeg = std::numbers::pi / 180.0 * a * std::cos(phi) / std::sqrt(w);
  const TVec3 north = frame.ToEnu({45.005, 7.0, 0.0});
  const TVec3 east = frame.ToEnu({45.0, 7.005, 0.0});
  EXPECT_NEAR(north[1], 0.005 * meridianPerDeg, 0.01);
  EXPECT_NEAR(north[0], 0.0, 1e-6);
  EXPECT_NEAR(east[0], 0.005 * parallelPerDeg, 0.01);
  // A parallel is no great circle: it bends north of the tangent plane's east axis by d^2 tan(lat) / 2N.
  const double n = a / std::sqrt(w);
  EXPECT_NEAR(east[1], east[0] * east[0] * std::tan(phi) / (2 * n), 1e-4);
  const TVec3 origin = frame.ToEnu({45.0, 7.0, 12.5});
  EXPECT_NEAR(origin[0], 0.0, 1e-9);
  EXPECT_NEAR(origin[1], 0.0, 1e-9);
  EXPECT_DOUBLE_EQ(origin[2], 12.5); // height above the ground plane is the up coordinate
}

TEST(GeoFrame, RoundTripsToWellUnderAMillimetre) {
  for (const TGeodetic origin : {TGeodetic{52.52, 13.405, 0.0}, TGeodetic{-33.9, 151.2, 40.0},
                                 TGeodetic{0.0, 179.99, 0.0}, TGeodetic{78.2, 15.6, 3.0}}) {
    const TLocalFrame frame(origin);
    for (const TVec3 p :
         {TVec3{0, 0, 0}, TVec3{150.0, -86.6, 55.0}, TVec3{-4800.0, 3100.0, 120.0}, TVec3{20000.0, 20000.0, 0.0}}) {
      const TGeodetic g = frame.ToGeodetic(p);
      const TVec3 back = frame.ToEnu(g);
      EXPECT_NEAR(back[0], p[0], 1e-3) << origin.latDeg;
      EXPECT_NEAR(back[1], p[1], 1e-3) << origin.latDeg;
      EXPECT_DOUBLE_EQ(back[2], p[2]);
      EXPECT_LE(g.lonDeg, 180.0);
      EXPECT_GE(g.lonDeg, -180.0);
    }
  }
  // ECEF both ways, on the surface and high up.
  for (const TGeodetic g : {TGeodetic{12.3, -45.6, 0.0}, TGeodetic{-89.9, 10.0, 100.0}, TGeodetic{60.0, 0.0, 9000.0}}) {
    const TGeodetic back = EcefToGeodetic(GeodeticToEcef(g));
    EXPECT_NEAR(back.latDeg, g.latDeg, 1e-9);
    EXPECT_NEAR(back.lonDeg, g.lonDeg, 1e-9);
    EXPECT_NEAR(back.heightM, g.heightM, 1e-4);
  }
}

TEST(GeoSite, ReadsBothKindsOfPlaceAndWritesThemBack) {
  TSite site;
  std::string error;
  ASSERT_TRUE(ParseSite(R"({"lat":48.1,"lon":11.5,"height":4,"heading":92.5,"upside_down":true})", site, error))
      << error;
  EXPECT_TRUE(site.geographic);
  EXPECT_DOUBLE_EQ(site.geodetic.latDeg, 48.1);
  EXPECT_DOUBLE_EQ(site.headingDeg, 92.5);
  EXPECT_TRUE(site.upsideDown);
  TSite again;
  ASSERT_TRUE(ParseSite(SiteJson(site), again, error)) << error;
  EXPECT_EQ(SiteJson(again), SiteJson(site));

  ASSERT_TRUE(ParseSite(R"({"east":-150,"north":0,"up":2})", site, error)) << error;
  EXPECT_FALSE(site.geographic);
  EXPECT_FALSE(site.HeadingKnown());
  EXPECT_FALSE(site.upsideDown);
  EXPECT_EQ(SiteJson(site), R"({"east":-150.0,"north":0.0,"up":2.0,"heading":null,"upside_down":false})");
  ASSERT_TRUE(ParseSite(SiteJson(site), again, error)) << error;
  EXPECT_FALSE(again.HeadingKnown());
}

TEST(GeoSite, RefusesWhatIsNotASiteWithOneLine) {
  const char *bad[] = {
      "",                                               // not JSON
      "[1,2]",                                          // not an object
      R"({"lat":48,"lon":11})",                         // height missing
      R"({"lat":48,"lon":11,"height":1,"east":3})",     // both kinds
      R"({"east":1,"north":2,"up":"3"})",               // a string
      R"({"lat":91,"lon":11,"height":1})",              // beyond the pole
      R"({"lat":48,"lon":-180.5,"height":1})",          // beyond the date line
      R"({"east":1,"north":2,"up":3,"heading":360})",   // 360 is north: write 0
      R"({"east":1,"north":2,"up":3,"heading":-1})",    // negative
      R"({"east":1,"north":2,"up":3,"headng":10})",     // misspelt
      R"({"east":1,"north":2,"up":3,"upside_down":1})", // not a boolean
      R"({"east":1,"north":2,"up":3} trailing)",        // more than one value
      R"({"heading":10})",                              // no place
  };
  for (const char *text : bad) {
    TSite site;
    std::string error;
    EXPECT_FALSE(ParseSite(text, site, error)) << text;
    EXPECT_EQ(error.rfind("site: ", 0), 0U) << text << " -> " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
  TSite site;
  std::string error;
  EXPECT_FALSE(LoadSiteFile("/nonexistent/site.json", site, error));
  EXPECT_NE(error.find("/nonexistent/site.json"), std::string::npos);
}

} // namespace
} // namespace geo
