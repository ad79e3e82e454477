-- Only IPM messages, and changed messages of the outbox, keep a profile unsynchronized.
create or alter procedure PROFILE_IS_SYNCHRONIZED (FROM_VERSION T_OBJECT_VERSION_ID)
returns (IS_SYNCHRONIZED T_BOOLEAN)
as
begin
  IS_SYNCHRONIZED = 'T';
  if (exists(select 1 from OBJECT m join OBJECT f on f.OBJECT_VERSION = m.PARENT_VERSION
               where m.OBJECT_TYPE = 'me' and m.IS_VISIBLE = 'T' and m.SOFTDELETED = 'F'
                 and m.OBJECT_VERSION > :FROM_VERSION
                 and (m.IS_NEW = 'T' or m.HAS_MOVED <> 0 or m.PROPS_CHANGED <> 0 or m.NESTED_CHANGED = 'T')
                 and f.OBJECT_TYPE = 'fo'
                 and ((f.IPM_LOCATION = 1
                       and not exists(select 1 from PROPERTY_BY_VERSION_BARE_VIEW p
                                        where p.OBJECT_VERSION = m.OBJECT_VERSION and p.PROP_ID = 0xAF0D - 0x10000
                                          and p.MV_INDEX = 0 and p.NUMBER <> 0)
                       and not exists(select 1 from PROPERTY_BY_VERSION_BARE_VIEW p
                                        where p.OBJECT_VERSION = f.OBJECT_VERSION and p.PROP_ID = 0xAF0D - 0x10000
                                          and p.MV_INDEX = 0 and p.NUMBER <> 0))
                      or exists(select 1 from PROPERTY_BY_VERSION_BARE_VIEW p
                                  where p.OBJECT_VERSION = f.OBJECT_VERSION and p.PROP_ID = 0xAF0C - 0x10000
                                    and p.MV_INDEX = 0 and upper(p.STRING) = 'OUTBOX')))) then
    IS_SYNCHRONIZED = 'F';
end^
alter table INFO alter VERSION_OF_TABLES set default '13'^
alter table INFO alter VERSION_OF_PROCEDURES set default '25'^
