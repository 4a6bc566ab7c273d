/*
 * Binds the controller to its log category; construction does nothing else.
 */
#include "core/HardwareController.h"

#include <log4cpp/Category.hh>

HardwareController::HardwareController() : m_Logger(log4cpp::Category::getInstance("qrl.HardwareController")) {}
