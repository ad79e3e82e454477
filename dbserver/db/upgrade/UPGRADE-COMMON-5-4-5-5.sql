-- "Is Spam" (0xAF17) belongs to the program's own property set.
update NAMED_PROPERTY set GUID = x'F634794A3D8E5D4CB4CA71A343DC8537'
  where ID = 44823 and GUID <> x'F634794A3D8E5D4CB4CA71A343DC8537'^
alter table COMMON_INFO alter VERSION_OF_PROCEDURES set default '5'^
