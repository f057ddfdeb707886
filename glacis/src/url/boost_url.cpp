// The one translation unit that compiles Boost.URL (header-only in this Boost): every module that
// parses a URL links glacis and uses <boost/url.hpp>.
#include <boost/url/src.hpp>
