-- "UserProperties" (0x8540) moves from the common property set to the program's own.
update NAMED_PROPERTY n set n.GUID = x'F634794A3D8E5D4CB4CA71A343DC8537'
  where n.PROPERTY_ID = 34112 and n.GUID = x'0820060000000000C000000000000046'
    and not exists(select 1 from NAMED_PROPERTY o
                   where o.PROPERTY_ID = 34112 and o.GUID = x'F634794A3D8E5D4CB4CA71A343DC8537')^
alter table COMMON_INFO alter VERSION_OF_PROCEDURES set default '6'^
