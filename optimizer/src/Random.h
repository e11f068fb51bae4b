// The random generators of the genetic search: Boost's MT19937 bound to
// Boost's uniform distributions, which give the same numbers everywhere.
#pragma once

#include <boost/random/mersenne_twister.hpp>
#include <boost/random/uniform_int_distribution.hpp>
#include <boost/random/uniform_real_distribution.hpp>
#include <boost/random/variate_generator.hpp>

namespace optimizer {

using Engine = boost::random::mt19937;
using IntDistribution = boost::random::uniform_int_distribution<int>;
using RealDistribution = boost::random::uniform_real_distribution<double>;
using IntGenerator = boost::variate_generator<Engine, IntDistribution>;
using RealGenerator = boost::variate_generator<Engine, RealDistribution>;

} // namespace optimizer
