# Runs inside cmake --install (see CMakeLists.txt), with CMAKE_INSTALL_PREFIX as given then.
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(IS_ABSOLUTE "${MQTT_AGENT_BINDIR}")
  set(BINDIR "${MQTT_AGENT_BINDIR}")
else()
  set(BINDIR "${prefix}/${MQTT_AGENT_BINDIR}")
endif()
# Configuration belongs in /etc for a system-wide install, else under the prefix.
if(prefix STREQUAL "/usr")
  set(CONFDIR "/etc/mqtt-agent")
else()
  set(CONFDIR "${prefix}/etc/mqtt-agent")
endif()
set(UNITDIR "${prefix}/lib/systemd/system")

# One staging folder per destination: installs into different prefixes may run at the same time.
string(MD5 stage "$ENV{DESTDIR}|${prefix}")
set(stage "${MQTT_AGENT_WORKDIR}/unit-${stage}")
# The unit, and the template that runs one agent per configuration (%i.yaml and %i.env).
set(UNIT_CONFIG "mqtt-agent")
configure_file("${MQTT_AGENT_PACKAGING}/mqtt-agent.service.in" "${stage}/mqtt-agent.service" @ONLY)
set(UNIT_CONFIG "%i")
configure_file("${MQTT_AGENT_PACKAGING}/mqtt-agent.service.in" "${stage}/mqtt-agent@.service" @ONLY)
file(INSTALL DESTINATION "${UNITDIR}" TYPE FILE FILES "${stage}/mqtt-agent.service" "${stage}/mqtt-agent@.service")
file(REMOVE_RECURSE "${stage}")

# An edited configuration survives a new install.
foreach(pair "mqtt-agent.yaml;OWNER_READ;OWNER_WRITE;GROUP_READ;WORLD_READ"
             "mqtt-agent.env;OWNER_READ;OWNER_WRITE")
  list(POP_FRONT pair name)
  if(EXISTS "$ENV{DESTDIR}${CONFDIR}/${name}")
    message(STATUS "Keeping: $ENV{DESTDIR}${CONFDIR}/${name}")
  else()
    file(INSTALL DESTINATION "${CONFDIR}" TYPE FILE PERMISSIONS ${pair} FILES "${MQTT_AGENT_PACKAGING}/${name}")
  endif()
endforeach()
