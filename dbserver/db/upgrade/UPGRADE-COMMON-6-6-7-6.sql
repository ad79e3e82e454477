-- Named-property names are keyed and found by their UTF-8 bytes, so that names that
-- differ in any code unit are two names: the collation of the text holds canonically
-- equivalent forms and ignorable code points equal. The key column is filled from the
-- names the rows hold, which keep their identifiers; a trigger keeps it filled.
create domain T_PROPERTY_NAME_KEY as varchar(1024) character set octets^
alter table NAMED_PROPERTY drop constraint UNQ1_NAMED_PROPERTY^
drop index NAMED_PROPERTY_GUID_NAME^
alter table NAMED_PROPERTY add PROPERTY_NAME_KEY T_PROPERTY_NAME_KEY^
commit^
update NAMED_PROPERTY set PROPERTY_NAME_KEY = cast(PROPERTY_NAME as varchar(1024) character set octets)
  where PROPERTY_NAME is not null^
commit^
alter table NAMED_PROPERTY add constraint UNQ1_NAMED_PROPERTY unique (PROPERTY_ID, PROPERTY_NAME_KEY, GUID)^
create index NAMED_PROPERTY_GUID_NAME on NAMED_PROPERTY (GUID, PROPERTY_NAME_KEY)^
create trigger NAMED_PROPERTY_BIU for NAMED_PROPERTY active before insert or update position 1
as
begin
  new.PROPERTY_NAME_KEY = cast(new.PROPERTY_NAME as varchar(1024) character set octets);
end^
alter table COMMON_INFO alter VERSION_OF_TABLES set default '7'^
