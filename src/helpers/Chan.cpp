#include "helpers/Chan.hpp"
