// Separate compilation of Boost.Asio, its SSL layer and Boost.Beast: the
// implementation is compiled here once instead of in every user.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
