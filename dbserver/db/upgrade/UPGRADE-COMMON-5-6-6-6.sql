-- Named-property names that differ only in trailing blanks are two names: the name
-- column takes a collation that keeps trailing blanks in comparisons and keys. A
-- column's collation cannot be altered, so the names move to a new column of the
-- new domain, which then takes the old column's name and place.
create collation UNICODE_NO_PAD for UTF8 from UNICODE no pad^
alter table NAMED_PROPERTY drop constraint UNQ1_NAMED_PROPERTY^
alter table NAMED_PROPERTY drop constraint CHK1_NAMED_PROPERTY^
drop index NAMED_PROPERTY_GUID_NAME^
commit^
alter domain T_PROPERTY_NAME to T_PROPERTY_NAME_PADDED^
create domain T_PROPERTY_NAME as varchar(256) character set utf8 collate UNICODE_NO_PAD^
alter table NAMED_PROPERTY add PROPERTY_NAME_EXACT T_PROPERTY_NAME^
commit^
update NAMED_PROPERTY set PROPERTY_NAME_EXACT = PROPERTY_NAME^
alter table NAMED_PROPERTY drop PROPERTY_NAME^
commit^
alter table NAMED_PROPERTY alter PROPERTY_NAME_EXACT to PROPERTY_NAME^
alter table NAMED_PROPERTY alter PROPERTY_NAME position 3^
drop domain T_PROPERTY_NAME_PADDED^
alter table NAMED_PROPERTY add constraint CHK1_NAMED_PROPERTY check ((property_id is null and property_name is not null)
        or (property_id is not null and property_name is null))^
alter table NAMED_PROPERTY add constraint UNQ1_NAMED_PROPERTY unique (PROPERTY_ID, PROPERTY_NAME, GUID)^
create index NAMED_PROPERTY_GUID_NAME on NAMED_PROPERTY (GUID, PROPERTY_NAME)^
alter table COMMON_INFO alter VERSION_OF_TABLES set default '6'^
